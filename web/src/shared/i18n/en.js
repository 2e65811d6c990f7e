// Interface texts in English; every key of zh-CN.js has its counterpart here.
export default {
};

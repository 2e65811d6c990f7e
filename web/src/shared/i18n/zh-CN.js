// Interface texts in Chinese, the venue's default language. Keys are grouped by page area.
export default {
};

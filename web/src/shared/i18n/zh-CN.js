// Interface texts in Chinese, the venue's default language. Keys are grouped by page area.
export default {
  // The zoom viewer and the buttons that open it.
  'zoom.open': '放大查看',
  'zoom.openWhat': '《{title}》',
  'zoom.untitled': '展品',
  'zoom.name': '放大查看《{title}》',
  'zoom.tools': '缩放工具',
  'zoom.in': '放大',
  'zoom.out': '缩小',
  'zoom.fit': '适合窗口',
  'zoom.close': '关闭放大查看',
  'zoom.loading': '正在加载作品图片…',
  'zoom.failed': '作品图片无法加载',
  'zoom.canvas': '《{title}》的放大视图。加号、减号键缩放，方向键或 W A S D 平移，0 复位。',
  'zoom.helpKeys': '滚轮或 + − 缩放 · 拖动或方向键平移 · 双击放大 · Esc 关闭',
  'zoom.helpTouch': '双指或双击缩放 · 单指拖动平移',

  // Walking a scene by touch.
  'touch.help': '单指拖动环顾 · 轻点地面前往 · 轻点作品查看 · 按住右下角的箭头行走',
  'touch.helpOpening': '单指拖动环顾 · 轻点地面前往 · 轻点作品查看',
  'touch.pad': '行走',
  'touch.forward': '向前走',
  'touch.back': '向后走',
  'touch.left': '向左转',
  'touch.right': '向右转',
};

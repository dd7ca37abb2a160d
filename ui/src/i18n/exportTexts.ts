// Fixed texts of the export files. They are part of the file formats, the same whatever the
// interface language, so files from any machine read alike.
export const EXPORT_TEXTS = {
  modelConfigBase: '模型配置',
  chatHistoryBase: '会话历史记录',
  heading: '# 会话历史记录导出',
  exportedAt: '**导出时间:** ',
  version: '**版本:** ',
  type: '**类型:** 会话历史记录',
  count: '**会话数量:** ',
  noChats: '暂无会话记录',
  chat: '## 会话 ',
  createdAt: '**创建时间:** ',
  messageCount: '**消息数量:** ',
  conversation: '### 对话内容',
  image: '[图片]',
} as const

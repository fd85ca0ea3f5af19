// The log page's level filters and the text that "复制日志" puts on the clipboard.

export const levelFilters = [
  { key: 'all', label: '全部' },
  { key: 'INFO', label: '信息' },
  { key: 'WARN', label: '警告' },
  { key: 'ERROR', label: '错误' },
]

export const filterLines = (lines, level) => (level === 'all' ? lines : lines.filter((line) => line.level === level))

// Every loaded line, whatever the filter, in the loaded order.
export const logCopyText = (lines) => lines.map((line) => `[${line.time}][${line.level}] ${line.msg}`).join('\n')

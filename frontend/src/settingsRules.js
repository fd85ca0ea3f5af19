// Checks of the settings page made before anything is sent.

export const portRangeText = '端口必须是 1-65535 之间的整数'

// The HTTP-01 port as the input left it: a whole number from 1 to 65535 (an emptied field holds "").
export const isPort = (value) => Number.isInteger(value) && value >= 1 && value <= 65535

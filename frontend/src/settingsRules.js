// Checks of the settings page made before anything is sent.
import { limits } from './api/records.js'

const ports = limits.http01_port

export const portRangeText = `端口必须是 ${ports.min}-${ports.max} 之间的整数`

// The HTTP-01 port as the input left it: a whole number in the back end's range (an emptied
// field holds "").
export const isPort = (value) => Number.isInteger(value) && value >= ports.min && value <= ports.max

// Addresses that belong to the maker and the project rather than to the code.
export const siteBase = 'https://www.kelvra.example'
export const siteSourceId = 'ombri-desktop'
export const repositoryUrl = 'https://github.com/brevanto/ombri'
export const productTitle = 'Ombri 免费SSL证书管理工具'

import { createRouter, createWebHashHistory } from 'vue-router'
import { productTitle } from './config.js'

const routes = [
  { path: '/', name: 'home', component: () => import('./views/HomeView.vue'), meta: { title: '我的证书' } },
  { path: '/wizard', name: 'wizard', component: () => import('./views/WizardView.vue'), meta: { title: '申请证书' } },
  { path: '/dns', name: 'dns', component: () => import('./views/DnsView.vue'), meta: { title: 'DNS 配置' } },
  { path: '/settings', name: 'settings', component: () => import('./views/SettingsView.vue'), meta: { title: '设置' } },
  { path: '/logs', name: 'logs', component: () => import('./views/LogsView.vue'), meta: { title: '应用日志' } },
  { path: '/about', name: 'about', component: () => import('./views/AboutView.vue'), meta: { title: '关于' } },
]

export const router = createRouter({ history: createWebHashHistory(), routes })

router.afterEach((to) => {
  const title = to.meta?.title
  document.title = title ? `${title} - ${productTitle}` : productTitle
})

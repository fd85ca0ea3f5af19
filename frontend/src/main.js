import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { router } from './router.js'
import { installFailureCapture } from './failureCapture.js'
import './styles/main.css'

const app = createApp(App)
app.use(createPinia())
app.use(router)
installFailureCapture(app)
app.mount('#app')

import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { cspPlugin } from './csp.js'

const here = (p) => fileURLToPath(new URL(p, import.meta.url))

// The command wrapper with the error table is a chunk of its own, preloaded by the entry page,
// although the entry imports it. Only modules without outside imports may be named here: a
// manual chunk pulls in what it imports. Modules shared by several pages (the confirmation
// dialog, the provider store) become chunks of their own without help.
function chunkOf(id) {
  const path = id.replace(/\\/g, '/')
  if (/\/src\/api\/(commands|errors|bridge)\.js$/.test(path)) return 'api'
  return undefined
}

export default defineConfig({
  plugins: [vue(), tailwindcss(), cspPlugin({ baseFile: here('./csp.txt') })],
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  test: { include: ['tests/unit/**/*.test.js'] },
  build: {
    outDir: here('../dist'),
    emptyOutDir: true,
    // The logo must stay a file of its own: the shell serves every asset by its path.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { manualChunks: chunkOf },
    },
  },
})

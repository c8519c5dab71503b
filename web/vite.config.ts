import { defineConfig } from 'vite';

// The build lands in dist/ and is carried inside the kiln executable. The
// main bundle stays small: the consoles and the API document load only when
// opened (dynamic imports become their own files under assets/).
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    target: 'es2022',
    chunkSizeWarningLimit: 600,
    reportCompressedSize: false,
  },
  server: {
    proxy: {
      '/api': { target: process.env.KILN_API ?? 'http://127.0.0.1:8080', ws: true, changeOrigin: false },
    },
  },
});

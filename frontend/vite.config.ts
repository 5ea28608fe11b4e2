import { defineConfig } from 'vitest/config';

export default defineConfig({
  // Relative asset addresses, so the page works from whatever origin the shell serves it.
  base: './',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // The advert icons stay separate files beside the advert module instead of data URLs.
    assetsInlineLimit: 0,
    // Fixed names: the program embeds a known list of files and serves them without caching.
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});

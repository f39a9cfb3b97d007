import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Hashed names under /assets/ and source maps beside them, as a typical
// single-page application ships.
export default defineConfig({
  plugins: [react()],
  build: {
    sourcemap: true,
  },
});

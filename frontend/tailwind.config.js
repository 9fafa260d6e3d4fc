/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        primary: { DEFAULT: "#6366f1", hover: "#5457e6" },
        glass: { DEFAULT: "#1e293b", border: "#94a3b847" },
        accent: "var(--hb-accent)",
      },
      keyframes: {
        "fade-in": { from: { opacity: "0" }, to: { opacity: "1" } },
        "slide-in": { from: { opacity: "0", transform: "translateY(-16px)" }, to: { opacity: "1", transform: "none" } },
      },
      animation: {
        "fade-in": "fade-in .2s ease-out",
        "slide-in": "slide-in .2s ease-out",
      },
    },
  },
  plugins: [],
};

// Settings the build hands the page, from the same variables the desktop
// program's build reads (CMake passes them to `npm run build`).

export const DEFAULT_WEB_DOMAIN = "shotharbor.app";

// The product's web domain, a bare host name as the desktop build requires.
export function webDomain(env: Record<string, string | undefined>): string {
  const domain = env.SHOTHARBOR_WEB_DOMAIN ?? DEFAULT_WEB_DOMAIN;
  if (!/^[A-Za-z0-9.-]+$/.test(domain)) throw new Error(`SHOTHARBOR_WEB_DOMAIN must be a host name, not "${domain}"`);
  return domain;
}

// Vite's compile-time constants for the page.
export function buildDefines(env: Record<string, string | undefined>): Record<string, string> {
  return { __SHOTHARBOR_WEB_DOMAIN__: JSON.stringify(webDomain(env)) };
}

// Constants the build writes into the page (vite.config.ts, plugins/buildSettings.ts).

// The product's web domain, a bare host name.
declare const __SHOTHARBOR_WEB_DOMAIN__: string;

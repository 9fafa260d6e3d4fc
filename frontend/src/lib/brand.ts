export const LEGAL_OPERATOR_ENTITY = "Norrow Works, Inc.";
export const POWERED_BY_NORROW = "Powered by Norrow";
export const PRODUCT_NAME_WITH_MARK = "ShotHarbor™";
// The same page the backend names in its upgrade text, from the build's web domain.
export const DOWNLOAD_PAGE_URL = `https://${__SHOTHARBOR_WEB_DOMAIN__}/download/desktop`;

export function formatPoweredByNorrow(): string {
  return POWERED_BY_NORROW;
}

export const LEGAL_OPERATOR_ENTITY = "Norrow Works, Inc.";
export const POWERED_BY_NORROW = "Powered by Norrow";
export const PRODUCT_NAME_WITH_MARK = "ShotHarbor™";
export const DOWNLOAD_PAGE_URL = "https://shotharbor.app/download";

export function formatPoweredByNorrow(): string {
  return POWERED_BY_NORROW;
}

// @vitest-environment node
import { describe, expect, it } from "vitest";
import { buildDefines } from "./buildSettings";

describe("build settings", () => {
  it("hand the page the web domain of the build, shotharbor.app by default", () => {
    expect(buildDefines({})).toEqual({ __SHOTHARBOR_WEB_DOMAIN__: '"shotharbor.app"' });
    expect(buildDefines({ SHOTHARBOR_WEB_DOMAIN: "staging.example.com" })).toEqual({ __SHOTHARBOR_WEB_DOMAIN__: '"staging.example.com"' });
  });

  it("refuse a domain that is not a bare host name", () => {
    expect(() => buildDefines({ SHOTHARBOR_WEB_DOMAIN: 'x"; alert(1); "' })).toThrow(/must be a host name/);
    expect(() => buildDefines({ SHOTHARBOR_WEB_DOMAIN: "https://shotharbor.app" })).toThrow(/must be a host name/);
  });
});

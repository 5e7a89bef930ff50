// The shared real recordings for the browser tests, looked for where the
// C++ tests look (shared_fixtures.h): ../shared/fixtures beside the
// repository. A clone outside the workspace has none; what needs them is
// skipped with `sharedFixturesMissing` as the reason.
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sharedFixturesDir = process.env.LAPWRIGHT_FIXTURES_DIR || path.resolve(here, "../../../shared/fixtures");

// The file's path, or null when the shared folder is missing.
export function sharedFixture(rel) {
  return existsSync(sharedFixturesDir) ? path.join(sharedFixturesDir, rel) : null;
}

export const sharedFixturesMissing = `shared recordings not found at ${sharedFixturesDir} (a clone outside the workspace has none)`;

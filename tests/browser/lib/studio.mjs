// Runs the lapwright executable's studio for a browser test: a fresh working
// and temp folder, the launch line read from its output, and an orderly stop.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

export function lapwrightBinary() {
  const build = process.env.LAPWRIGHT_BUILD_DIR;
  if (!build) throw new Error("LAPWRIGHT_BUILD_DIR is not set; run tests/browser/run.sh");
  return path.join(build, "src", "cli", "lapwright");
}

// LAPWRIGHT_WINE_EXE (lapwright.exe) and LAPWRIGHT_WINE_CONSOLE (the test
// child of tests/platform) run the Windows studio under Wine instead: in a
// console of its own, where a stop is Ctrl-C (Wine has no other console
// event to send), and with its temporary folder in the test's folder.
export const underWine = Boolean(process.env.LAPWRIGHT_WINE_EXE);

export function windowsPath(p) {
  return "Z:" + p.replaceAll("/", "\\");
}

export async function startStudio(extraArgs = []) {
  const dir = mkdtempSync(path.join(tmpdir(), "lapwright-studio-e2e-"));
  const child = underWine
    ? spawn(
        process.env.LAPWRIGHT_WINE || "wine64",
        [process.env.LAPWRIGHT_WINE_CONSOLE, "console", windowsPath(process.env.LAPWRIGHT_WINE_EXE), "studio", "--open=false", ...extraArgs],
        {
          cwd: dir,
          env: { ...process.env, TMP: windowsPath(dir), TEMP: windowsPath(dir), WINEDEBUG: "-all" },
          stdio: ["pipe", "pipe", "pipe"],
        }
      )
    : spawn(lapwrightBinary(), ["studio", "--open=false", ...extraArgs], {
        cwd: dir,
        env: { ...process.env, TMPDIR: dir },
        stdio: ["ignore", "pipe", "pipe"],
      });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const launch = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no launch line; stderr: ${stderr}`)), 20000);
    const check = () => {
      const m = stdout.match(/^Norvane Lapwright Studio v(\S+) listening on (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ version: m[1], url: m[2] });
      }
    };
    child.stdout.on("data", check);
    exited.then(() => reject(new Error(`studio exited early; stderr: ${stderr}`)));
  });
  return {
    dir,
    launchURL: launch.url,
    origin: new URL(launch.url).origin,
    version: launch.version,
    output: () => ({ stdout, stderr }),
    async stop(signal = "SIGTERM") {
      if (underWine) {
        child.stdin.write("interrupt\n");
      } else {
        child.kill(signal);
      }
      const result = await exited;
      return { ...result, stdout, stderr };
    },
    cleanup() {
      if (child.exitCode === null) child.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

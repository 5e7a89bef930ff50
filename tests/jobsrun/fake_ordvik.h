#pragma once
// A stand-in for the jobs tool `ordvik`: a shell script written into a
// temporary folder that tests put first on PATH. It records every call's
// arguments and the staged files, and answers as FAKE_ORDVIK_MODE says.

#include <string>

namespace lapwright::testing {

// Modes (environment variable FAKE_ORDVIK_MODE):
//   ok          submit prints {"job_id":"job-123","id":"other"}; download
//               copies $FAKE_ORDVIK_RESPONSE (a file) to OUT/response.md
//   id_only     submit prints {"ID":"id-7"}
//   empty       submit prints {}
//   not_json    submit prints a sentence
//   dash_id     submit prints a job ID that reads as an option
//   block_out   submit leaves a file named out in the staging folder
//   exit2       submit exits with status 2
//   no_response download exits 0 and writes nothing
//   download_fails download exits with status 3
//   sleep       submit starts a background child, records both process IDs
//               in LOG/pids and sleeps for a minute
// Every call appends its arguments, one per line, to LOG/<command>.args,
// where LOG is $FAKE_ORDVIK_LOG; submit copies prompt.txt and context.json
// into LOG and records their modes and the staging folder's mode there;
// download records the out folder's mode.
inline constexpr const char* kFakeOrdvikScript = R"SH(#!/bin/sh
log="$FAKE_ORDVIK_LOG"
cmd="$1"
printf '%s\n' "$@" > "$log/$cmd.args"
case "$cmd" in
submit)
  for a in "$@"; do
    case "$a" in
      prompt.txt=*) p="${a#prompt.txt=}" ;;
      context.json=*) c="${a#context.json=}" ;;
    esac
  done
  cp "$p" "$log/prompt.txt"
  cp "$c" "$log/context.json"
  stat -c %a "$p" > "$log/prompt.mode"
  stat -c %a "$c" > "$log/context.mode"
  stat -c %a "$(dirname "$p")" > "$log/staging.mode"
  dirname "$p" > "$log/staging.path"
  case "$FAKE_ORDVIK_MODE" in
    id_only) echo '{"ID": "id-7", "status": "done"}' ;;
    empty) echo '{}' ;;
    not_json) echo 'job submitted, thanks' ;;
    dash_id) echo '{"job_id": "--out=/tmp/elsewhere"}' ;;
    block_out) : > "$(dirname "$p")/out"; echo '{"job_id": "job-123"}' ;;
    exit2) echo 'quota exceeded' >&2; exit 2 ;;
    sleep)
      sleep 60 &
      echo "$$ $!" > "$log/pids"
      sleep 60
      ;;
    *) echo '{"job_id": "job-123", "id": "other"}' ;;
  esac
  ;;
download)
  out="$6"
  stat -c %a "$out" > "$log/out.mode"
  echo "chatter on stdout"
  case "$FAKE_ORDVIK_MODE" in
    no_response) ;;
    download_fails) exit 3 ;;
    *) cp "$FAKE_ORDVIK_RESPONSE" "$out/response.md" ;;
  esac
  ;;
*) exit 64 ;;
esac
exit 0
)SH";

}  // namespace lapwright::testing

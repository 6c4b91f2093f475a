#!/usr/bin/env python3
"""Checks the form of the CI workflows beyond their schema: what the lanes
must do, in which order, and how secrets reach them. The lanes run on
hosted Mac runners, not here, so a step dropped or moved would otherwise
show only there, or never (an unsigned release looks like a signed one).

  python3 scripts/check-workflow-form.py .github/workflows/macos.yml scripts/macos-service-test.sh

Prints one line per fault and exits 1 when there is any.
"""
import re
import sys

import yaml

# The service steps the release lane runs, in their order: each is a step
# of scripts/macos-service-test.sh.
SERVICE_STEPS = ["install", "reinstall", "reenable", "tunnel", "rotation", "uninstall"]


def run_of(step):
    return step.get("run", "")


def uses_of(step):
    return step.get("uses", "")


def condition_of(step):
    return str(step.get("if", ""))


def contains(*patterns):
    """A step whose run text matches every regular expression."""
    return lambda step: all(re.search(p, run_of(step), re.M) for p in patterns)


# The release lane's steps that must be there, in this order: a description
# and what the step looks like.
RELEASE_STEPS = [
    ("the newest OpenSSL 3.5 in Debian's trixie, as the cache key", contains(r"build-openssl\.sh --newest")),
    ("libcrypto built and named to CMake", contains(r"build-openssl\.sh\)", r"OPENSSL_ROOT_DIR")),
    ("the universal build", contains(r"cmake --build build")),
    ("whether the signing and notary secrets are there",
     lambda s: s.get("id") == "signing" and contains(r"identity=", r"notarize=")(s)),
    ("a keychain of the job's own with the identity, only when there is one",
     lambda s: "steps.signing.outputs.identity == 'yes'" in condition_of(s)
     and contains(r"security create-keychain", r"security import .*-T /usr/bin/codesign",
                  r"security set-key-partition-list")(s)),
    ("signing with the hardened runtime and a secure timestamp, ad hoc without an identity",
     contains(r"codesign --force --options runtime --timestamp .*--sign \"\$IDENTITY\"|"
              r"codesign --force --options runtime --timestamp [^\n]*\\\n[^\n]*--sign \"\$IDENTITY\"",
              r"^(?!.*--timestamp).*codesign --force --options runtime .*--sign - ")),
    ("the signatures checked: strict, hardened runtime, Team ID and timestamp, or ad hoc",
     contains(r"codesign --verify --strict", r"codesign -d --verbose=4", r"runtime", r"TeamIdentifier=\$TEAM_ID",
              r"\^Timestamp=", r"Signature=adhoc")),
    ("notarization of a zip with notarytool, waited for, only with credentials",
     lambda s: "steps.signing.outputs.notarize == 'yes'" in condition_of(s)
     and contains(r"ditto -c -k", r"notarytool submit .*--wait", r"Accepted")(s)),
    ("the release packed: executables, dSYMs, SHA-256 sums, the libcrypto record",
     contains(r"\.dSYM", r"shasum -a 256", r"SHA256SUMS", r"libcrypto-source\.txt")),
    ("the release kept as an artifact", lambda s: uses_of(s).startswith("actions/upload-artifact@")),
] + [
    (f"the service step '{name}' as root",
     contains(rf"^sudo .*scripts/macos-service-test\.sh {name}( |$)"))
    for name in SERVICE_STEPS
] + [
    ("the keychain deleted whatever happened",
     lambda s: condition_of(s) == "always()" and contains(r"security delete-keychain")(s)),
]


def check_everywhere(workflow, faults):
    """Secrets reach a step through its env alone, never through the text of
    a command (where a value is pasted into the script) or a job's env (where
    every step sees it); no command reads outside the repository."""
    for job_name, job in workflow.get("jobs", {}).items():
        if "secrets." in yaml.safe_dump(job.get("env", {})):
            faults.append(f"{job_name}: a secret in the job's env: give it to the steps that need it")
        for step in job.get("steps", []):
            name = step.get("name", uses_of(step))
            if "${{" in run_of(step):
                faults.append(f"{job_name}: '{name}': an expression in the command text: pass it through env")
            if re.search(r"(^|[\s\"'=])\.\./", run_of(step)):
                faults.append(f"{job_name}: '{name}': reads outside the repository (../)")


def check_release(jobs, service_script, faults):
    release = jobs.get("release")
    if not release:
        faults.append("no release job")
        return
    if "macos" not in str(release.get("runs-on", "")):
        faults.append("the release job does not run on a Mac")
    steps = release.get("steps", [])
    position = 0
    for description, looks_like in RELEASE_STEPS:
        found = next((i for i in range(position, len(steps)) if looks_like(steps[i])), None)
        if found is None:
            earlier = any(looks_like(s) for s in steps[:position])
            faults.append(f"release: {description}: " + ("out of order" if earlier else "missing"))
        else:
            position = found + 1
    for name in SERVICE_STEPS:
        # An arm of the script's case on its step, alone on its line.
        if not re.search(rf"^  {name}\)$", service_script, re.M):
            faults.append(f"scripts/macos-service-test.sh has no step '{name}'")


def check_libcrypto_cache(jobs, faults):
    """A lane that keeps libcrypto between runs keys it by the version it
    builds, so that a newer Debian release is built, not an old one kept."""
    for job_name, job in jobs.items():
        steps = job.get("steps", [])
        newest = [s.get("id") for s in steps if contains(r"build-openssl\.sh --newest")(s)]
        for step in steps:
            if uses_of(step).startswith("actions/cache@") and "velmo-macos-check" in str(step.get("with", {})):
                key = str(step.get("with", {}).get("key", ""))
                if not newest or f"steps.{newest[0]}.outputs.version" not in key:
                    faults.append(f"{job_name}: libcrypto's cache key holds no version from build-openssl.sh --newest")


def main():
    workflow_path, service_path = sys.argv[1:3]
    with open(workflow_path) as f:
        workflow = yaml.safe_load(f)
    with open(service_path) as f:
        service_script = f.read()
    faults = []
    jobs = workflow.get("jobs", {})
    check_everywhere(workflow, faults)
    check_release(jobs, service_script, faults)
    check_libcrypto_cache(jobs, faults)
    build = jobs.get("build-and-test", {})
    if not any(contains(r"--target unit_tests", r"build-tests/unit_tests")(s) for s in build.get("steps", [])):
        faults.append("build-and-test: the unit tests are not built and run from the checkout")
    for fault in faults:
        print(f"{workflow_path}: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

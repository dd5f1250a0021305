// End-to-end helper: a throw-away OpenPGP key made with gnupg in a private
// home directory, its public key exported as trustedkeys.gpg for gpgv, and
// signatures made with it. gpg runs from a fixed argument vector; its agent
// is stopped when the keyring goes. Header-only.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tmpdir.h"

// Runs a program with the arguments, stdin from the file (none: /dev/null),
// stdout into out; its exit status, -1 when it did not end within 60 s.
inline int run_program(const std::vector<std::string>& args, const std::string& in_path,
                       const std::string& out_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || null < 0) _exit(99);
    dup2(in, 0);
    dup2(out, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(97);
  }
  for (int waited = 0; waited < 60000; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

inline bool gnupg_installed() {
  return access("/usr/bin/gpg", X_OK) == 0 && access("/usr/bin/gpgv", X_OK) == 0;
}

struct test_keyring {
  temp_dir dir;
  std::string home;  // the gnupg home; holds trustedkeys.gpg for gpgv
  bool ok = false;

  // A signing key with the user id, e.g. "NoCem Issuer <nocem@test.example>".
  explicit test_keyring(const std::string& user_id) {
    home = dir.file("gnupg");
    mkdir(home.c_str(), 0700);
    ok = gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", user_id,
              "ed25519", "sign", "never"}) == 0 &&
         gpg({"--output", home + "/trustedkeys.gpg", "--export"}) == 0;
  }
  ~test_keyring() {
    run_program({"/usr/bin/gpgconf", "--homedir", home, "--kill", "gpg-agent"}, "",
                dir.file("gpgconf.out"));
  }

  int gpg(std::vector<std::string> args, const std::string& in = "") {
    std::vector<std::string> argv = {"/usr/bin/gpg", "--homedir", home, "--batch", "--yes",
                                     "--no-tty"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, in, dir.file("gpg.out"));
  }

  // Adds another keyring's public key to the keys gpgv trusts.
  bool trust(const test_keyring& other) {
    return gpg({"--no-default-keyring", "--keyring", home + "/trustedkeys.gpg", "--import",
                other.home + "/trustedkeys.gpg"}) == 0;
  }

  // The text clear-signed ("" failed).
  std::string clearsign(const std::string& text) {
    std::string in = dir.write("to_sign.txt", text);
    std::string out = dir.file("signed.asc");
    unlink(out.c_str());
    if (gpg({"--digest-algo", "SHA256", "--output", out, "--clearsign", in}) != 0) return "";
    return read_file(out);
  }
};

// The lines of the signature of a clear-signed text between its armor
// headers and its end line: what X-PGP-Sig carries on its continuation
// lines.
inline std::vector<std::string> armor_body_lines(const std::string& armored) {
  std::vector<std::string> lines;
  size_t at = armored.find("-----BEGIN PGP SIGNATURE-----");
  if (at != std::string::npos) at = armored.find("\n\n", at);
  if (at == std::string::npos) return lines;
  at += 2;
  while (at < armored.size()) {
    size_t end = armored.find('\n', at);
    if (end == std::string::npos) end = armored.size();
    std::string line = armored.substr(at, end - at);
    if (line.rfind("-----END", 0) == 0) break;
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

/*
 * Runs the gateway binary as a child process and sends it HTTP requests through the curl command.
 * A fixture object first lays out its spool, token file and configuration in a temporary folder,
 * then starting it launches the binary and polls until it answers. Requests go out through one
 * curl helper that hands status, headers and body back through files in that same folder.
 * Configuration, TLS included, has to be written before the start, because it also decides which
 * URL scheme requests use.
 */
#pragma once
// The built gateway on a loopback port of the test's own, over a spool and a
// state folder of its own, and curl to talk to it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/files.h"
#include "support/machine_stalls.h"
#include "support/vmodem_harness.h"

namespace gateway_test {

namespace fs = std::filesystem;

/// A loopback port nobody listens on now (the kernel's choice).
inline int FreePort() {
  // The zeroed address leaves the port at 0, which asks the kernel to choose one; getsockname then
  // reads the choice back.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order: 40000 (0x9C40) read raw on a little-endian machine
  // would come out as 16540.
  return ntohs(address.sin_port);
}

/// Quotes `text` for the shell.
inline std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  // A single quote can't be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

using support::WaitUntil;

struct THttpAnswer {
  int Code = 0;
  std::string Headers, Body;
};

/// The names in `folder` that do not begin with ".", none when it is missing.
inline std::vector<std::string> MessagesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code missing;
  // With an error code instead of an exception, a missing folder gives the end iterator and the
  // loop is skipped. The names come in no particular order.
  for (const auto& entry : fs::directory_iterator(folder, missing)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.') names.push_back(name);
  }
  return names;
}

class Gateway {
 public:
  static constexpr char kToken[] = "s3cret-alice";

  Gateway() : port_(FreePort()) {
    fs::create_directory(Spool());
    support::WriteFile(TokensFile(), std::string("alice:") + kToken + "\nbob:s3cret-bob\n");
    // Replaces the mode whatever the umask was, giving 0640: others get no access.
    fs::permissions(TokensFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    WriteConfig("");
  }

  fs::path Folder() const { return temp_.Path(); }
  fs::path Spool() const { return temp_.Path() / "spool"; }
  fs::path TokensFile() const { return temp_.Path() / "gateway.tokens"; }
  fs::path ConfigFile() const { return temp_.Path() / "gateway.conf"; }
  fs::path LogFile() const { return temp_.Path() / "gateway.log"; }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

  /// The [gateway] section's lines beyond the state folder, then `more` sections.
  void WriteConfig(const std::string& gateway_lines, const std::string& more = "") {
    support::WriteFile(ConfigFile(), "[gateway]\nStateDirectory=" + (temp_.Path() / "state").string() + "\n" +
                                         gateway_lines + more);
    // Url() and Curl() follow this flag at once, even if a running gateway was started with the
    // earlier configuration. Only `gateway_lines` is searched, not `more`.
    tls_ = gateway_lines.find("Certificate=") != std::string::npos;
  }

  /// Starts the gateway; true once it answers /healthz.
  bool Start(const std::vector<std::string>& more = {}) {
    // With exec the gateway takes the shell's place, so Pid() is the gateway's own process.
    std::string command = "exec " + Quoted(OSTREL_GATEWAY_BINARY) + " --config " + Quoted(ConfigFile()) +
                          " --spool " + Quoted(Spool()) + " --listen 127.0.0.1:" + std::to_string(port_);
    bool tokens = true;
    for (const auto& word : more) {
      command += " " + Quoted(word);
      // A caller that passes --tokens as a word of its own replaces the default token file.
      tokens = tokens && word != "--tokens";
    }
    if (tokens) command += " --tokens " + Quoted(TokensFile());
    // The new child is created before the old one is released, so call Stop() before starting
    // again on the same port.
    process_ = std::make_unique<e2e::ChildProcess>("/bin/sh", std::vector<std::string>{
                                                                  "-c", command + " 2>>" + Quoted(LogFile())});
    // Polling also ends when the process exits, so a failed start doesn't use up the whole wait;
    // the last check tells the two outcomes apart.
    return WaitUntil([&] { return Get("/healthz", "").Code == 200 || !process_->Running(); }, 20000) &&
           process_->Running();
  }
  void Stop() { process_.reset(); }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  /// curl with `options` (already quoted) on `path`; Code 0 when it got no answer.
  THttpAnswer Curl(const std::string& options, const std::string& path) const {
    const std::string headers = temp_.File("headers"), body = temp_.File("body");
    // Both files are reused by every request, so old ones are removed lest a request without an
    // answer return the previous one. Requests on one object must not overlap.
    fs::remove(headers);
    fs::remove(body);
    const std::string cacert = tls_ ? " --cacert " + Quoted(temp_.File("cert.pem")) : "";
    const std::string code = CommandOutput("curl -s --max-time 30" + cacert + " -o " + Quoted(body) + " -D " +
                                           Quoted(headers) + " -w '%{http_code}' " + options + " " +
                                           Quoted(Url(path)));
    // curl prints 000 when no response came, which atoi turns into 0.
    return {std::atoi(code.c_str()), support::ReadFileBytes(headers), support::ReadFileBytes(body)};
  }
  THttpAnswer Get(const std::string& path, const std::string& token = kToken) const {
    return Curl(token.empty() ? "" : "-H " + Quoted("Authorization: Bearer " + token), path);
  }
  THttpAnswer PostJson(const std::string& path, const std::string& json, const std::string& token = kToken,
                       const std::string& more = "") const {
    // --data-binary makes the request a POST and keeps the bytes as given, but curl takes a value
    // beginning with "@" as a file name. `more` must already be quoted.
    return Curl("-H 'Content-Type: application/json' --data-binary " + Quoted(json) +
                    (token.empty() ? "" : " -H " + Quoted("Authorization: Bearer " + token)) + " " + more,
                path);
  }

  /// Makes a self-signed certificate for 127.0.0.1 with openssl and serves TLS with it.
  bool UseTls() {
    // The word is echoed only if openssl succeeds, its own output being discarded. curl checks the
    // address in the URL against the subjectAltName.
    const std::string made = CommandOutput(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout " + Quoted(temp_.File("key.pem")) + " -out " + Quoted(temp_.File("cert.pem")) +
        " >/dev/null 2>&1 && echo made");
    // Replaces any lines from an earlier WriteConfig, and happens even when openssl failed, so
    // check the result before Start().
    WriteConfig("Certificate=" + temp_.File("cert.pem") + "\nKey=" + temp_.File("key.pem") + "\n");
    return made == "made\n";
  }

 private:
  support::TempDir temp_;
  int port_;
  bool tls_ = false;
  // Declared last, so it is destroyed first, while the temporary folder still exists.
  std::unique_ptr<e2e::ChildProcess> process_;
};

}  // namespace gateway_test

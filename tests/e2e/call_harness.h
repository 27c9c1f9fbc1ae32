#pragma once
// One call of the built program through the virtual modem: the program in a
// folder of its own with its configuration, result files and token store.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/program_harness.h"
#include "sms/accessnumbers.h"
#include "support/vmodem_harness.h"

namespace e2e {

/// Windows-1252 texts of the trace, one per line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class Call {
 public:
  /// Starts the virtual modem with the scenario `modem_options`.
  explicit Call(std::vector<std::string> modem_options = {}) {
    modem_options.insert(modem_options.end(), {"--record", Record(), "--log", ModemLog()});
    modem_ = std::make_unique<Vmodem>(modem_options);
  }

  /// Configuration keys, beside or in place of the port, the result files and the log.
  std::map<std::string, std::string> Settings;

  RunResult Send(const std::vector<std::string>& arguments, RunOptions options = {}) {
    std::map<std::string, std::string> settings = {
        {"Port", modem_->DevicePath()}, {"FichierOK", Ok()}, {"FichierErreur", Failed()},
        {"LOG", "OUI"}};
    for (const auto& [key, value] : Settings) settings[key] = value;
    std::string ini = "[OSTREL]\r\n";
    for (const auto& [key, value] : settings) ini += key + "=" + value + "\r\n";
    WriteFile(folder_.Ini(), ini);
    options.environment.push_back("XDG_CONFIG_HOME=" + ConfigHome());
    return Run(folder_.Program(), arguments, options);
  }

  /// The notifications of the last call, in order.
  std::vector<std::string> Trace() const { return Lines(ReadFileBytes(folder_.Trace())); }
  /// Every byte the modem received.
  std::string Received() const { return ReadFileBytes(Record()); }
  std::vector<std::string> ModemEvents() const { return LogEvents(ModemLog()); }
  /// True once the modem has seen the program release the line; it notices
  /// within a fraction of a second, so this waits a little for it.
  bool HungUp() const {
    const auto start = Clock::now();
    do {
      for (const auto& event : ModemEvents()) {
        if (event == "HANGUP") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Since(start) < std::chrono::seconds(5));
    return false;
  }
  /// A fresh modem for the next call of the same program and token store.
  void Restart(std::vector<std::string> modem_options) {
    modem_.reset();
    modem_options.insert(modem_options.end(), {"--record", Record(), "--log", ModemLog()});
    std::filesystem::remove(Record());
    modem_ = std::make_unique<Vmodem>(modem_options);
  }

  const ProgramFolder& Folder() const { return folder_; }
  std::string Ok() const { return (folder_.Path() / "ok.txt").string(); }
  std::string Failed() const { return (folder_.Path() / "erreur.txt").string(); }
  /// The configuration folder, and so the token store, of its calls: its own
  /// unless the test shares one between several calls.
  std::string ConfigHome() const {
    return config_home_.empty() ? (folder_.Path() / "config").string() : config_home_;
  }
  void ShareConfigHome(const std::string& path) { config_home_ = path; }
  std::string Record() const { return (folder_.Path() / "received.bin").string(); }
  std::string ModemLog() const { return (folder_.Path() / "vmodem.log").string(); }
  Vmodem& Modem() { return *modem_; }

 private:
  ProgramFolder folder_;
  std::string config_home_;
  std::unique_ptr<Vmodem> modem_;
};

inline const std::string kEnvoi = "\x13\x41";
inline const std::string kPremium = OSTREL_PREMIUM_ACCESS_NUMBER;
inline const std::string kStandard = OSTREL_STANDARD_ACCESS_NUMBER;

/// The notifications of a whole successful call without a modem command.
inline std::vector<std::string> SuccessTrace(const std::string& recipient, bool premium = true) {
  return {"Connexion chez NORVALE",
          "Ouverture du port ...",
          "Le port de communication est ouvert",
          "R\xE9initialisation du modem...",
          "Le modem est r\xE9initialis\xE9",
          "Initialisation du modem...",
          "Le modem est initialis\xE9",
          premium ? "Appel en cours num\xE9ro surtax\xE9..." : "Appel en cours num\xE9ro non surtax\xE9...",
          "Connect\xE9 chez NORVALE",
          "Synchronisation avec le serveur...",
          "Synchronis\xE9 avec le serveur",
          "Passage en mode SMS...",
          "Mode SMS",
          "Envoi du num\xE9ro...",
          "Num\xE9ro envoy\xE9",
          "Envoi du d\xE9" "but du message...",
          "D\xE9" "but du message envoy\xE9",
          "Envoi de la fin du message...",
          "Fin du message envoy\xE9",
          "Message pour " + recipient + " transmis au serveur",
          "Le port de communication est ferm\xE9",
          ""};
}

/// The trace up to the dial, then the dial's progress text.
inline std::vector<std::string> TraceUntilDial(bool premium = true) {
  auto trace = SuccessTrace("", premium);
  trace.resize(8);
  return trace;
}

}  // namespace e2e

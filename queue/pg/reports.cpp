/*
 * Keeps the outcomes of calls as small files on the host until they can be filed in the database.
 * Keep() writes one file per claim, Pending() reads back those that are whole, and Forget()
 * removes one. FormatKept() and ParseKept() define the file's text and must agree on its keys. The
 * file name repeats the id and claim inside, which ties the three folder methods together.
 */
#include "queue/pg/reports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "queue/message.h"
#include "queue/pg/store.h"
#include "queue/spool.h"

namespace queue::pg {

namespace {

constexpr const char* kSuffix = ".outcome";

// The parser takes one key a line, so a value that kept a line break would be cut there.
std::string Line(const std::string& key, const std::string& value) { return key + "=" + HeaderValue(value) + "\n"; }

}  // namespace

std::string FormatKept(const TKeptOutcome& kept) {
  std::string bytes = Line("ID", kept.Id) + Line("CLAIM", std::to_string(kept.Claim)) +
                      Line("VERDICT", VerdictName(kept.Outcome.Verdict)) + Line("RESULT", kept.Outcome.Result) +
                      Line("CAUSE", kept.Outcome.Cause);
  for (const auto& warning : kept.Outcome.Warnings) bytes += Line("WARNING", warning);
  return bytes;
}

// Strict on what identifies the outcome and lenient on the rest: a line without "=" or a bad
// number or verdict rejects the whole text, while an unknown key is skipped.
std::optional<TKeptOutcome> ParseKept(const std::string& bytes) {
  TKeptOutcome kept;
  bool has_verdict = false;
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    // Only the first "=" separates, so "CAUSE=a=b" gives the value "a=b".
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "ID") {
      kept.Id = value;
    } else if (key == "CLAIM") {
      // Digits only, so no sign is accepted, and at most 18 of them: the largest such number fits
      // in a long long, and stoll cannot throw.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18) {
        return std::nullopt;
      }
      kept.Claim = std::stoll(value);
    } else if (key == "VERDICT") {
      const auto verdict = VerdictNamed(value);
      if (!verdict) return std::nullopt;
      kept.Outcome.Verdict = *verdict;
      has_verdict = true;
    } else if (key == "RESULT") {
      kept.Outcome.Result = value;
    } else if (key == "CAUSE") {
      kept.Outcome.Cause = value;
    } else if (key == "WARNING") {
      kept.Outcome.Warnings.push_back(value);
    }
  }
  // The verdict needs its own flag because a TCallOutcome starts as vUnknown: a text without a
  // VERDICT line would otherwise pass for an unknown outcome.
  if (!SafeId(kept.Id) || kept.Claim <= 0 || !has_verdict) return std::nullopt;
  return kept;
}

// Id "m1" and claim 7 give "m1.7.outcome". With the claim in the name, two claims of one message
// do not overwrite each other.
std::string TReportFolder::Name(const std::string& id, long long claim) const {
  return id + "." + std::to_string(claim) + kSuffix;
}

// Writes under a draft name, then renames, so that a crash midway leaves no partial file under the
// final name. Returns "" only once the file and its folder entry have been flushed.
std::string TReportFolder::Keep(const TKeptOutcome& kept) const {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make " + folder_ + ": " + SystemText(errno);
  }
  const std::string name = Name(kept.Id, kept.Claim);
  const std::string draft = "." + name;
  ::unlink((folder_ + "/" + draft).c_str());  // a draft a crash left; missing is the usual case
  if (std::string reason = WriteDurably(folder_, draft, FormatKept(kept), 0600); !reason.empty()) return reason;
  if (::rename((folder_ + "/" + draft).c_str(), (folder_ + "/" + name).c_str()) != 0) {
    return "cannot keep the outcome in " + folder_ + ": " + SystemText(errno);
  }
  // The rename itself is lost in a power cut unless the folder is flushed. On failure here the
  // file already has its final name, so Pending() may still find it.
  if (!SyncFolder(folder_)) return "cannot flush " + folder_ + ": " + SystemText(errno);
  return "";
}

std::vector<TKeptOutcome> TReportFolder::Pending() const {
  std::vector<TKeptOutcome> pending;
  for (const std::string& name : Names(folder_)) {
    if (name.size() <= std::char_traits<char>::length(kSuffix) || !name.ends_with(kSuffix)) continue;
    const TEntry entry = ReadEntry(folder_, name, false);
    if (!entry.Bytes) continue;  // not a file of ours: nothing to file
    // The name must be the one the contents would give. This also drops a draft a crash left:
    // ".m1.7.outcome" holds id m1 and claim 7, whose name has no leading dot.
    if (auto kept = ParseKept(*entry.Bytes); kept && Name(kept->Id, kept->Claim) == name) {
      pending.push_back(*kept);
    }
  }
  // Lowest claim first, whatever order the folder lists its names in.
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.Claim < b.Claim; });
  return pending;
}

// Pending() no longer returns the outcome after this, so call it only once the outcome is filed.
void TReportFolder::Forget(const std::string& id, long long claim) const {
  // A file already gone was forgotten by another worker of this host.
  ::unlink((folder_ + "/" + Name(id, claim)).c_str());
}

// A configured name wins; otherwise the first line of the file is used. A file that cannot be
// opened raises no error and leaves the id empty.
std::string HostId(const std::string& configured, const std::string& machine_id_file) {
  if (!configured.empty()) return HeaderValue(configured);
  std::ifstream file(machine_id_file);
  std::string id;
  std::getline(file, id);
  return HeaderValue(id);
}

}  // namespace queue::pg

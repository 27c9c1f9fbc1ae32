#pragma once
// The host's own record of the outcomes its calls reached, kept until the
// database has them: a worker cut off from the database during a call files
// its outcome here first, and the database gets it once the link is back,
// whichever worker of the host reconnects first.
//
//   FOLDER/ID.CLAIM.outcome   one per call: KEY=VALUE lines (ID, CLAIM,
//                             VERDICT, RESULT, CAUSE, WARNING...), written
//                             whole by rename

#include <optional>
#include <string>
#include <vector>

#include "queue/outcome.h"

namespace queue::pg {

struct TKeptOutcome {
  std::string Id;
  long long Claim = 0;
  TCallOutcome Outcome;
};

class TReportFolder {
 public:
  /// `folder`, made (0700) when missing.
  explicit TReportFolder(std::string folder) : folder_(std::move(folder)) {}

  /// Keeps `kept` durably; the reason on failure, else "".
  std::string Keep(const TKeptOutcome& kept) const;
  /// Every outcome kept, oldest claim first; files that do not read are passed over.
  std::vector<TKeptOutcome> Pending() const;
  /// Forgets the outcome of claim `claim` of `id`, once the database has it.
  void Forget(const std::string& id, long long claim) const;

  const std::string& Folder() const { return folder_; }

 private:
  std::string Name(const std::string& id, long long claim) const;
  std::string folder_;
};

/// The kept outcome's file form, and back.
std::string FormatKept(const TKeptOutcome& kept);
std::optional<TKeptOutcome> ParseKept(const std::string& bytes);

/// This host's id: `configured` when given (HostId=), else the machine id
/// (/etc/machine-id, or `machine_id_file`); "" when neither gives one.
std::string HostId(const std::string& configured, const std::string& machine_id_file = "/etc/machine-id");

}  // namespace queue::pg

// A loopback stand-in of the maker's build and install-link service for
// tests, on top of StandIn. Give URL() as the agent's api_url and the
// device token as Options::token: every "/v1/" request must carry
// "Authorization: Bearer <token>" (else 401 {"error": "not signed in"}).
// Every request is recorded by the StandIn (server().Requests()); routes
// can be scripted over the defaults with server().Script(...).
//
//   GET  /v1/builds                  {"available", "minutes_left"} (SetAvailability)
//   POST /v1/builds                  {"id", "upload_url"}; the body is kept (Builds());
//                                    404 for a resign of a bundle id without an earlier
//                                    install build; RefuseBuilds() answers a refusal
//   PUT  /uploads/<id>               the archive; kept in a file (ArchivePath)
//   POST /v1/builds/<id>/queue       {"ok": true}
//   GET  /v1/builds/<id>?log_from=n  {"status", "stage", "log", "log_next", "error",
//                                    "install_url", "install_expires", "install_page"}
//   POST /v1/builds/<id>/cancel      {"ok": true}; the build becomes "canceled"
//   GET  /v1/iphones                 {"iphones": [{"udid", "name", "product"}]} (SetIPhones)
//   POST /v1/iphones/add-link        {"page"}
//   POST /v1/installs                {"id", "upload_url"}; the body is kept (Installs())
//   PUT  /install-uploads/<id>       the app file
//   POST /v1/installs/<id>/ready     {"install_url", "install_expires", "install_page"}
//
// A build's status answers follow its script (SetScript for the builds made
// later, Script for one build): each status request takes the next step,
// the last step repeats. Each step's log text is added to the build's log,
// and a request answers the log from its log_from on, so the log arrives in
// pieces. Advance sets a build's status at once, so a test can hold a build
// at "queued" and move it on when it likes, without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

class BuildService {
 public:
  struct Options {
    /// The device token expected as the bearer token.
    std::string token = "device-token";
    /// Bytes of each uploaded body kept (the archive file holds them).
    size_t keepUploads = 512u << 20;
  };

  /// One status answer of a build.
  struct Step {
    std::string status;  ///< "queued", "building", "done", "failed", "canceled", ...
    std::string log;     ///< added to the build's log when the step is taken
    std::string error;
    std::string stage;
    /// For a "done" install build; unset fields take the defaults
    /// (Installs' link on this server, "2027-01-07T00:00:00Z").
    std::optional<std::string> installURL, installExpires, installPage;

    Step() = default;
    Step(std::string s, std::string l = "", std::string e = "")
        : status(std::move(s)), log(std::move(l)), error(std::move(e)) {}
  };

  /// A build the service was asked for.
  struct Build {
    std::string id;
    std::string body;  ///< the request as sent
    std::string project;
    std::string vmScript;
    bool resign = false;
    std::string keyID, issuerID, p8;  ///< of "key"
    // "spec"
    std::string subdir, teamID, buildNumber, bundleID, delivery;
    bool upload = false;
    bool adhoc() const { return delivery == "adhoc"; }

    bool uploaded = false;
    uint64_t uploadSize = 0;
    std::string uploadContentType;
    bool uploadHadAuthorization = false;
    std::string archivePath;  ///< the archive as received; "" before the upload
    bool queued = false;
    bool canceled = false;
    std::string status;  ///< the last one answered ("" before the first status request)
    int statusRequests = 0;
    std::string log;  ///< everything logged so far
  };

  /// An install link entry asked for with POST /v1/installs.
  struct Install {
    std::string id;
    std::string body;
    std::string bundleID, version, buildNumber, title;
    int64_t size = 0;
    bool uploaded = false;
    uint64_t uploadSize = 0;
    std::string uploadContentType;
    bool uploadHadAuthorization = false;
    bool ready = false;
  };

  struct IPhone {
    std::string udid, name, product;
  };

  BuildService();
  explicit BuildService(Options options);
  ~BuildService();
  BuildService(const BuildService&) = delete;
  BuildService& operator=(const BuildService&) = delete;

  /// The API address to give as the agent's api_url.
  std::string URL() const { return server_.URL(); }
  const std::string& token() const { return options_.token; }
  StandIn& server() { return server_; }

  /// The availability answer of GET /v1/builds; a status other than 200
  /// answers that status with {"error": "unavailable"}.
  void SetAvailability(bool available, int32_t minutes_left, int status = 200);
  /// POST /v1/builds answers status with {"error": message} (0 takes builds again).
  void RefuseBuilds(int status, std::string message);
  /// An earlier install build of the bundle id (a resign of it is taken).
  /// Done install builds count too.
  void AddInstallBuild(const std::string& bundle_id);

  /// The status steps of builds made from now on. The default: "queued",
  /// "building", "done" (with a log line each).
  void SetScript(std::vector<Step> steps);
  /// The remaining steps of one build.
  void Script(const std::string& id, std::vector<Step> steps);
  /// Answers step from the next status request on (its log is added now).
  void Advance(const std::string& id, Step step);
  /// Called (without the service's lock) once when a build that is not an
  /// install build first answers "done".
  void OnTestFlightDone(std::function<void(const Build&)> fn);

  void SetIPhones(std::vector<IPhone> phones);
  void SetAddIPhonePage(std::string page);
  /// The answer of POST /v1/installs/<id>/ready (by default a link and page
  /// on this server); an empty url answers one without a link.
  void SetInstallReady(std::string url, std::string expires, std::string page);

  std::vector<Build> Builds() const;
  std::optional<Build> FindBuild(const std::string& id) const;
  std::vector<Install> Installs() const;
  /// Waits until pred holds for the builds (checked at each change) or the
  /// time runs out; whether it held.
  bool WaitBuilds(const std::function<bool(const std::vector<Build>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct BuildState {
    Build b;
    std::vector<Step> steps;  ///< still to come; the last one repeats
    std::optional<Step> held;  ///< Advance's step
    bool hookCalled = false;
  };
  StandIn::Reply Authorized(const StandIn::Request& req, const std::function<StandIn::Reply()>& fn);
  StandIn::Reply NewBuild(const StandIn::Request& req);
  StandIn::Reply BuildRoute(const StandIn::Request& req);
  StandIn::Reply Status(const std::string& id, const StandIn::Request& req);
  StandIn::Reply Upload(const StandIn::Request& req);
  StandIn::Reply NewInstall(const StandIn::Request& req);
  StandIn::Reply InstallRoute(const StandIn::Request& req);
  StandIn::Reply InstallUpload(const StandIn::Request& req);
  void Changed();

  Options options_;
  TempDir dir_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool available_ = true;
  int32_t minutesLeft_ = 600;
  int availStatus_ = 200;
  int refuseStatus_ = 0;
  std::string refuseMessage_;
  std::set<std::string> installBuilds_;
  std::vector<Step> script_;
  std::function<void(const Build&)> onDone_;
  std::vector<std::string> order_;
  std::map<std::string, BuildState> builds_;
  int nextID_ = 1;
  std::vector<IPhone> iphones_;
  std::string addPage_;
  bool readyFixed_ = false;
  std::string readyURL_, readyExpires_ = "2027-01-07T00:00:00Z", readyPage_;
  std::vector<Install> installs_;
  StandIn server_;  // last: stopped first, while the state above still lives
};

}  // namespace quenlor::testsupport

// A loopback stand-in of the hosting service's control API for tests, on
// top of StandIn: the account's sites, deployments (inline or by upload id),
// direct uploads with their storage target on the same server, large
// objects, the hosting configuration, a site's listing and its shared
// source. Every request is recorded by the StandIn (server().Requests());
// bodies below "/v1/hosting/" and "/storage/" are read in pieces, so a
// record keeps only their first keepBodies bytes, with the whole length in
// bodySize and the SHA-256 in bodySha256.
//
// Any answer can be scripted over the defaults with server().Script(...) on
// the routes below ("/v1/hosting/sites/*" for everything below a site):
//   POST /v1/hosting/sites            {"slug"}: 201, or 409 when the name exists
//                                     (code "site_renamed" for renamed names)
//   GET  /v1/hosting/sites            {"sites": [{"slug"}]} of the account
//   POST .../<slug>/deployments[/ssr] {"url","deployment_id","checking"}
//   POST .../<slug>/uploads           {"upload_id","upload_url"} or the refusal set
//   PUT  /storage/<id>                the upload target, 200
//   POST .../<slug>/large-objects     200 {}
//   GET  .../<slug>/listing           {"listing": {"listed","allow_copies"}}
//   PUT  .../<slug>/source            {"files": 0}
//   GET  /v1/hosting/config           {"cdn_host", "large_file_max_bytes", "asset_max_bytes"}
// and the hosting tool's calls, with canned answers (tests read what was
// sent from the records):
//   GET  /v1/hosting/plan             {"plan", "sites_used", "sites_max"}
//   GET  /v1/hosting/databases        {"databases": []}
//   GET  .../<slug>/deployments       {"deployments": [{"deployment_id", "env"}]}
//   POST .../<slug>/rollback          {"ok", "deployment_id"} (the one sent)
//   POST .../<slug>/promote           {"ok"}
//   GET  .../<slug>/env               {"env": [{"name", "secret"}]}: the variables set
//   PUT  .../<slug>/env/<name>        {"name", "secret"}: sets it
//   DELETE .../<slug>/env/<name>      {"deleted"}, or 404 "no such variable"
//   GET|POST .../<slug>/database      {"database": {"enabled"}} (POST enables it)
//   GET  .../<slug>/database/tables   {"tables": []}
//   POST .../<slug>/database/query    {"columns": [], "rows": []}
//   GET|POST .../<slug>/storage       {"storage": {"enabled"}} (POST enables it)
//   GET  .../<slug>/domains           {"domains": []}
//   GET  .../<slug>/domains/check     {"host", "available"} (the host of the query)
//   POST .../<slug>/domains           {"host", "canonical"} (as sent)
//   GET|POST|DELETE .../<slug>/logs   {"logs": []}, {"enabled": true}, {"enabled": false}
//   PUT  .../<slug>/listing/reviewer  {"ok"}
// Each of these answers 404 {"error": "no such site"} for a slug that is not
// a site of the account.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testsupport/standin.h"

namespace quenlor::testsupport {

class HostingService {
 public:
  struct Options {
    /// Bytes of each body kept in the records and for Package(); the rest is
    /// only counted and hashed.
    size_t keepBodies = 8 * 1024 * 1024;
    /// Hash the bodies (off for throughput benchmarks).
    bool digest = true;
  };

  /// A package the service received, inline or through storage.
  struct Package {
    std::string slug;
    bool ssr = false;
    std::string query;     ///< of the deployment request
    std::string uploadID;  ///< "" when sent inline
    uint64_t size = 0;
    std::string sha256;  ///< hex, "" without digest
    std::string bytes;   ///< the first keepBodies bytes
  };

  HostingService();
  explicit HostingService(Options options);
  ~HostingService();
  HostingService(const HostingService&) = delete;
  HostingService& operator=(const HostingService&) = delete;

  /// The API address to give as Options::APIURL.
  std::string URL() const { return server_.URL(); }
  StandIn& server() { return server_; }

  /// A site of the account (listed, and 409 on creation).
  void AddSite(const std::string& slug);
  /// A name that belongs to another account: 409 on creation, not listed.
  void AddForeignSite(const std::string& slug);
  /// A name that moved: creation answers 409 with code "site_renamed" and msg.
  void RenameSite(const std::string& slug, const std::string& msg);
  /// The account's sites in creation order.
  std::vector<std::string> Sites() const;

  /// The status that POST .../uploads answers instead of an upload target
  /// (404, 405 or 501 for "no direct uploads"); 0 (the default) gives one.
  void SetDirectUploadStatus(int status);
  /// The CDN host of the configuration; "" answers the configuration with 404.
  void SetCDNHost(const std::string& host);
  /// The listing of every site.
  void SetListing(bool listed, bool allowCopies);
  /// Whether deployments answer "checking": true.
  void SetChecking(bool checking);

  /// The packages received so far, in order.
  std::vector<Package> Packages() const;
  /// Bodies PUT to .../source, in order (first keepBodies bytes each).
  std::vector<std::string> Sources() const;
  /// The records of the storage uploads, keyed by upload id.
  std::optional<StandIn::Request> Stored(const std::string& uploadID) const;

 private:
  StandIn::Reply SitesRoute(const StandIn::Request& req);
  StandIn::Reply SiteRequest(const StandIn::Request& req);
  StandIn::Reply Store(const StandIn::Request& req);
  /// The hosting tool's routes below a site; nullopt for other paths. Called
  /// with mu_ held.
  std::optional<StandIn::Reply> ToolRequest(const StandIn::Request& req, const std::string& slug,
                                            const std::string& what);

  Options options_;
  mutable std::mutex mu_;
  std::vector<std::string> sites_;
  std::set<std::string> foreign_;
  std::map<std::string, std::string> renamed_;
  int directStatus_ = 0;
  std::string cdnHost_ = "cdn.test";
  bool listed_ = false, allowCopies_ = false, checking_ = false;
  int nextID_ = 1;
  std::map<std::string, StandIn::Request> stored_;
  std::vector<Package> packages_;
  std::vector<std::string> sources_;
  struct Variable {
    std::string value;
    bool secret = false;
  };
  /// The variables set through the hosting tool, by site and name.
  std::map<std::string, std::map<std::string, Variable>> env_;
  std::set<std::string> databases_, storage_;
  StandIn server_;  // last: stopped first, while the state above still lives
};

}  // namespace quenlor::testsupport

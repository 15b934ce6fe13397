// The areas and their actions, each with its class.
#include <algorithm>

#include "agent/internal/publishtool/internal.h"

namespace quenlor::publishtool::detail {

const std::array<Op, 60> kOps = {{
    {"apps", "", "read"},

    {"apple_account", "", "read"},
    {"apple_account", "sign_in", "read"},
    {"apple_account", "code", "read"},
    {"apple_account", "text_code", "read"},
    {"apple_account", "team", "read"},
    {"apple_account", "keys", "read"},
    {"apple_account", "setup", "change"},
    {"apple_account", "revoke_key", "change"},

    {"testflight", "", "read"},
    {"testflight", "groups_only", "read"},
    {"testflight", "options_only", "read"},
    {"testflight", "list_iphones", "read"},
    {"testflight", "crash_log_id", "read"},
    {"testflight", "add_tester", "change"},
    {"testflight", "remove_tester_id", "change"},
    {"testflight", "public_link", "change"},
    {"testflight", "set_test_info", "change"},
    {"testflight", "share_build", "change"},
    {"testflight", "new_group", "change"},
    {"testflight", "start_upload", "change"},
    {"testflight", "cancel_upload", "change"},
    {"testflight", "dismiss_upload", "change"},
    {"testflight", "unshare_build", "change"},
    {"testflight", "resend_invite_id", "change"},
    {"testflight", "expire_builds", "release"},
    {"testflight", "delete_group_id", "release"},

    {"appstore", "", "read"},
    {"appstore", "list_price_points", "read"},
    {"appstore", "list_territories", "read"},
    {"appstore", "load_web", "read"},
    {"appstore", "list_reviews", "read"},
    {"appstore", "create_version", "change"},
    {"appstore", "set_version", "change"},
    {"appstore", "set_build_id", "change"},
    {"appstore", "set_listing", "change"},
    {"appstore", "set_review_info", "change"},
    {"appstore", "set_categories", "change"},
    {"appstore", "add_locale", "change"},
    {"appstore", "upload_screenshot", "change"},
    {"appstore", "delete_screenshot_id", "change"},
    {"appstore", "order_screenshots", "change"},
    {"appstore", "upload_preview", "change"},
    {"appstore", "delete_preview_id", "change"},
    {"appstore", "upload_attachment", "change"},
    {"appstore", "delete_attachment_id", "change"},
    {"appstore", "delete_reply_id", "change"},
    {"appstore", "set_age_rating", "promise"},
    {"appstore", "set_privacy", "promise"},
    {"appstore", "set_encryption", "promise"},
    {"appstore", "set_price", "promise"},
    {"appstore", "set_countries", "promise"},
    {"appstore", "set_pre_order", "promise"},
    {"appstore", "set_license", "promise"},
    {"appstore", "set_accessibility", "promise"},
    {"appstore", "reply_review", "promise"},
    {"appstore", "submit", "release"},
    {"appstore", "cancel_submission", "release"},
    {"appstore", "release_now", "release"},
    {"appstore", "phased_action", "release"},
}};

bool KnownArea(std::string_view area) {
  return std::any_of(kOps.begin(), kOps.end(), [&](const Op& op) { return op.area == area; });
}

const Op* FindOp(std::string_view area, std::string_view action) {
  auto it =
      std::find_if(kOps.begin(), kOps.end(), [&](const Op& op) { return op.area == area && op.action == action; });
  return it == kOps.end() ? nullptr : &*it;
}

bool IsUploadAction(std::string_view action) {
  return action == "upload_screenshot" || action == "upload_preview" || action == "upload_attachment";
}

}  // namespace quenlor::publishtool::detail

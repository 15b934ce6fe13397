// The publishing group: the store credentials, the App Store Connect and
// Google Play requests, the listing texts, checks, submissions, review
// status, rollouts, the Apple account set-up, TestFlight and the App Store
// listing, each one call of the publishing manager. Every request runs on a
// worker of its own (store traffic may take minutes), so answers leave in
// the order they finish.
#include <memory>
#include <utility>

#include "agent/internal/ctl/ctl.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/publish.pb.h"

namespace quenlor::ctl {

using R = v1::CtlRequest;

namespace {

/// The code of a failed operation that returns a result: 3 only for the
/// manager's own refusal of the request (the error itself, not one that
/// wraps it), 4 for everything else.
int ruleACode(const base::Error& err) {
  return err.kind() == kPublishInvalidArgKind ? kCodeInvalidArgument : kCodeInternal;
}

}  // namespace

bool Ctl::dispatchPublish(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kPublishCredentialSet:
    case R::kPublishCredentialDelete:
    case R::kPublishCredentialStatus:
    case R::kPublishCredentialValidate:
    case R::kPublishAppleAppStatus:
    case R::kPublishApplePrepare:
    case R::kPublishGooglePrepare:
    case R::kPublishGoogleUpload:
    case R::kPublishGoogleAppStatus:
    case R::kPublishMetadataGet:
    case R::kPublishMetadataSet:
    case R::kPublishMetadataPush:
    case R::kPublishIconCheck:
    case R::kPublishPreflight:
    case R::kPublishSubmit:
    case R::kPublishAppAdd:
    case R::kPublishAppRemove:
    case R::kPublishAppList:
    case R::kPublishReviewStatus:
    case R::kPublishRollout:
    case R::kPublishAppleSetupCheck:
    case R::kPublishAppleSignIn:
    case R::kPublishAppleSetup:
    case R::kPublishAppleKeys:
    case R::kPublishTestFlight:
    case R::kPublishAppStore:
      // The task outlives this message: it keeps a copy of the request.
      publishGate(id, [this, id, req = std::make_shared<const R>(req)] { handlePublish(id, *req); });
      return true;
    default:
      return false;
  }
}

void Ctl::handlePublish(uint64_t id, const R& req) {
  // The gate has checked that the service is there.
  std::shared_ptr<PublishService> svc = Publish;
  v1::CtlResponse resp;
  resp.set_req_id(id);

  // Rule A: a result in its answer kind, or the error with code 3 or 4.
  auto reply = [&](auto&& result, auto body) {
    if (!result) return sendError(id, ruleACode(result.error()), result.error().message());
    *(resp.*body)() = std::move(*result);
    send(resp);
  };
  // A result that carries its own failures.
  auto always = [&](auto&& result, auto body) {
    *(resp.*body)() = std::move(result);
    send(resp);
  };

  switch (req.body_case()) {
    case R::kPublishCredentialSet: {
      auto st = svc->SetCredential(req.publish_credential_set());
      if (!st) return sendError(id, ruleACode(st.error()), st.error().message());
      resp.mutable_ok();
      return send(resp);
    }
    case R::kPublishCredentialDelete:
      return okOrErr(id, svc->DeleteCredential(req.publish_credential_delete().provider()));
    case R::kPublishCredentialStatus:
      return always(svc->Status(), &v1::CtlResponse::mutable_publish_credential_status_result);
    case R::kPublishCredentialValidate:
      return always(svc->Validate(req.publish_credential_validate().provider()),
                    &v1::CtlResponse::mutable_publish_credential_validate_result);
    case R::kPublishAppleAppStatus: {
      const auto& r = req.publish_apple_app_status();
      return reply(svc->AppleAppStatus(r.bundle_id(), r.build_number()),
                   &v1::CtlResponse::mutable_publish_apple_app_status_result);
    }
    case R::kPublishApplePrepare:
      return reply(svc->ApplePrepareKey(), &v1::CtlResponse::mutable_publish_apple_prepare_result);
    case R::kPublishGooglePrepare:
      return reply(svc->GooglePrepare(), &v1::CtlResponse::mutable_publish_google_prepare_result);
    case R::kPublishGoogleUpload: {
      const auto& r = req.publish_google_upload();
      return reply(svc->PlayUpload(r.package_name(), r.project_path(), r.track()),
                   &v1::CtlResponse::mutable_publish_google_upload_result);
    }
    case R::kPublishGoogleAppStatus: {
      const auto& r = req.publish_google_app_status();
      return reply(svc->PlayAppStatus(r.package_name(), r.track()),
                   &v1::CtlResponse::mutable_publish_google_app_status_result);
    }
    case R::kPublishMetadataGet: {
      const auto& r = req.publish_metadata_get();
      auto md = svc->ReadMetadata(r.project_path(), r.provider(), r.locale());
      if (!md) return sendError(id, ruleACode(md.error()), md.error().message());
      *resp.mutable_publish_metadata_result()->mutable_metadata() = std::move(*md);
      return send(resp);
    }
    case R::kPublishMetadataSet: {
      const auto& r = req.publish_metadata_set();
      return okOrErr(id,
                     svc->WriteMetadata(r.project_path(), r.provider(), r.has_metadata() ? &r.metadata() : nullptr));
    }
    case R::kPublishMetadataPush: {
      const auto& r = req.publish_metadata_push();
      return reply(svc->PushMetadata(r.project_path(), r.provider(), r.app_id(), r.locale()),
                   &v1::CtlResponse::mutable_publish_metadata_push_result);
    }
    case R::kPublishIconCheck: {
      const auto& r = req.publish_icon_check();
      return reply(svc->CheckIcon(r.project_path(), r.provider()), &v1::CtlResponse::mutable_publish_icon_check_result);
    }
    case R::kPublishPreflight: {
      const auto& r = req.publish_preflight();
      return reply(svc->Preflight(r.project_path(), r.provider(), r.app_id(), r.locale()),
                   &v1::CtlResponse::mutable_publish_preflight_result);
    }
    case R::kPublishSubmit:
      return reply(svc->Submit(req.publish_submit()), &v1::CtlResponse::mutable_publish_submit_result);
    case R::kPublishAppAdd:
      return okOrErr(id, svc->AddApp(req.publish_app_add().app()));
    case R::kPublishAppRemove: {
      const auto& r = req.publish_app_remove();
      return okOrErr(id, svc->RemoveApp(r.provider(), r.app_id()));
    }
    case R::kPublishAppList:
      return always(svc->ListApps(), &v1::CtlResponse::mutable_publish_app_list_result);
    case R::kPublishReviewStatus: {
      const auto& r = req.publish_review_status();
      return reply(svc->ReviewStatus(r.provider(), r.app_id(), r.track()),
                   &v1::CtlResponse::mutable_publish_review_status_result);
    }
    case R::kPublishRollout:
      return reply(svc->Rollout(req.publish_rollout()), &v1::CtlResponse::mutable_publish_rollout_result);
    case R::kPublishAppleSetupCheck:
      return always(svc->AppleSetupCheck(), &v1::CtlResponse::mutable_publish_apple_setup_check_result);
    case R::kPublishAppleSignIn:
      return always(svc->AppleSignIn(req.publish_apple_sign_in()),
                    &v1::CtlResponse::mutable_publish_apple_sign_in_result);
    case R::kPublishAppleSetup:
      return always(svc->AppleSetup(req.publish_apple_setup()), &v1::CtlResponse::mutable_publish_apple_setup_result);
    case R::kPublishAppleKeys:
      return always(svc->AppleKeys(req.publish_apple_keys()), &v1::CtlResponse::mutable_publish_apple_keys_result);
    case R::kPublishTestFlight:
      return always(svc->TestFlight(req.publish_test_flight()), &v1::CtlResponse::mutable_publish_test_flight_result);
    case R::kPublishAppStore:
      return always(svc->AppStore(req.publish_app_store()), &v1::CtlResponse::mutable_publish_app_store_result);
    default:
      return unknownBody(id);
  }
}

}  // namespace quenlor::ctl

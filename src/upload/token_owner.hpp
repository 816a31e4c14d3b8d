// The one owner of the signed-in worker's token lineage in this process: the
// tokens a sign-in (or the session found at start-up) leads to through the
// back end's rotating refresh tokens, each of which it redeems once.
//
// Everyone who needs new tokens asks here: the upload worker's and the
// segment scan's clients on a 401, and the page through
// `renew_desktop_session`. One refresh runs at a time for the lineage and
// every caller waiting on it gets its answer; a caller holding a token the
// lineage has spent already gets the current session without a redemption.
// A renewal is applied only to the lineage it came from: while the slot still
// holds the spent token (compare-and-set), first through the persist hook
// into the stored session, then into the slot, then to the page as
// "session://tokens-refreshed". A renewal that lands after a sign-out or
// another worker's sign-in is dropped.
//
// Sign-ins and sign-outs go through take_session and end_session, which hold
// the same commit lock as a renewal's storing, so a renewal's file write can
// never follow a sign-out's removal or precede a sign-in's write.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "upload/http_client.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

// The answer to a token that belongs to no lineage held here (signed out,
// another worker's, unknown), and a client's whose worker is no longer the
// one signed in.
inline constexpr const char* kNoLongerSignedIn = "This session is no longer signed in.";
// The back end's refusal of a refresh token.
inline constexpr const char* kSessionExpired = "Session expired. Sign in again.";

// The session the page hands over at sign-in (or a profile patch). A refresh
// token the current lineage has spent keeps the current tokens; a session of
// another worker, or into an empty slot, begins a new lineage. `write_first`
// gets the session as it will stand and runs before the slot changes (the
// settings files); its error ends the call with the slot unchanged. Gives the
// session the slot holds now.
Result<UploadSession> take_session(
    UploadSessionSlot& slot, UploadSession session,
    const std::function<Status(const UploadSession& kept)>& write_first = {});

// Sign-out: empties the slot and ends the lineage, then runs `then` (the
// removal of the settings files) before any renewal can store its tokens.
Status end_session(UploadSessionSlot& slot, const std::function<Status()>& then = {});

// New tokens for the holder of `refresh_token`, as described above. `http`
// sends the refresh when this call is the one to redeem; `app` carries the
// event. Errors: the refresh's own texts (a refusal with its status, as
// redeem_refresh_token gives it), or kNoLongerSignedIn. A token the back end
// refused with a 4xx status is refused again without asking.
Result<UploadSession> renew_session(UploadSessionSlot& slot, const std::string& refresh_token,
                                    HttpClient& http, const std::optional<shell::AppHandle>& app);

// "session://tokens-refreshed" of a renewal; a failure to emit is ignored.
void emit_tokens_refreshed(const std::optional<shell::AppHandle>& app,
                           const RenewedTokens& renewal);

}  // namespace quorvel::upload

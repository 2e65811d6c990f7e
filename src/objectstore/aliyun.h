#pragma once
// Object storage on Alibaba Cloud: short-lived upload credentials from STS (AssumeRole) for
// the browser, and deletion of stored media from the OSS bucket (DeleteObject). A small
// client of our own on libcurl and OpenSSL; the requests are signed as Alibaba Cloud
// publishes it (RPC signature 1.0 for STS, the "OSS AccessKeyId:Signature" header for OSS).
//
// The service's own key pair stays on the server: neither its secret nor the temporary
// secret or security token of an answer is ever written to the log or into an error text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "base/fields.h"
#include "objectstore/settings.h"

namespace objectstore {

using base::Field;

// The answer of /auth/sts.
struct AliyunStsResponse {
  std::string Region, Endpoint, AccessKeyId, AccessKeySecret, StsToken, Bucket;
  static constexpr auto Fields() {
    return std::tuple{Field{"region", &AliyunStsResponse::Region},
                      Field{"endpoint", &AliyunStsResponse::Endpoint},
                      Field{"access_key_id", &AliyunStsResponse::AccessKeyId},
                      Field{"access_key_secret", &AliyunStsResponse::AccessKeySecret},
                      Field{"sts_token", &AliyunStsResponse::StsToken},
                      Field{"bucket", &AliyunStsResponse::Bucket}};
  }
};

// Start-up step 6: makes the STS client, the OSS client and the bucket handle from the
// given settings, each checked locally (nothing is sent to Alibaba Cloud):
//   STS client  region_id is a region name (lower-case letters, digits, "-"); both halves of
//               the key pair are set; sts_endpoint, when set, is a host[:port] or an https
//               URL without path, query or credentials.
//   OSS client  endpoint parses as an http or https URL (a bare host means http) naming only
//               a host and maybe a port.
//   bucket      3 to 63 characters of a-z, 0-9 and "-", neither first nor last a "-".
// Each success logs its INFO line; a failure logs its CRITICAL line and ends the process
// with a panic.
void SetupObjectStorage(const Settings& settings);

// AssumeRole of the configured role for the session name `sessionName`, with a session
// policy that lets the credentials do nothing but upload (simple and multipart) objects
// under users/<userId>/ of the configured bucket. Failure logs at ERROR and gives nullopt.
std::optional<AliyunStsResponse> GenerateStsToken(std::string_view sessionName, uint64_t userId);

// The same for a coroutine on an event loop: the request runs on object storage's threads
// while the coroutine waits on its loop (base::Workers::CallAsync); the same answers and log lines.
boost::asio::awaitable<std::optional<AliyunStsResponse>> GenerateStsTokenAsync(std::string sessionName,
                                                                               uint64_t userId);

// A short text that changes whenever the account, role, bucket or STS endpoint of the
// configuration does (a digest; it names none of them): credentials kept for reuse are kept
// under it, so none outlives a change of key or bucket, and processes of other
// configurations sharing one Redis never hand out each other's.
std::string CredentialScope();

// Deletes the object that `fileurl` names from the configured bucket, when the URL holds
// endpoint + "/" and what follows the first such occurrence (the object key, taken
// unchanged: no percent-decoding, a query stays part of it) lies under users/<ownerUserId>/
// — the folder of the user who owns the exhibition that stops naming the object. True when
// OSS confirmed the deletion. A URL without the prefix, or with nothing after it, gives
// false without a log line; a key outside the owner's folder is kept and logged at WARNING;
// a failed request is logged at WARNING. Awaited through object storage's threads.
boost::asio::awaitable<bool> DeleteAliOssFileAsync(std::string fileurl, uint64_t ownerUserId);

}  // namespace objectstore

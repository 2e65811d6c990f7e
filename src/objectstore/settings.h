#pragma once
// The bucket, its endpoints and the service's key pair; the "aliyun_oss" section of the
// configuration file.
#include <string>
#include <tuple>

#include "base/fields.h"

namespace objectstore {

using base::Field;

struct Settings {
  std::string RegionId, Endpoint, AccessKeyId, AccessKeySecret, Bucket, Arn;
  // Where AssumeRole is sent; empty means the public STS endpoint of RegionId.
  std::string StsEndpoint;
  static constexpr auto Fields() {
    return std::tuple{Field{"region_id", &Settings::RegionId},
                      Field{"endpoint", &Settings::Endpoint},
                      Field{"access_key_id", &Settings::AccessKeyId},
                      Field{"access_key_secret", &Settings::AccessKeySecret},
                      Field{"bucket", &Settings::Bucket},
                      Field{"arn", &Settings::Arn},
                      Field{"sts_endpoint", &Settings::StsEndpoint}};
  }
};

}  // namespace objectstore

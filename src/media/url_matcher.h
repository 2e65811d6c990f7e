#pragma once
// The strict URL matcher: finds the web addresses written out with their scheme in a text,
// such as the media addresses inside an exhibit's detail text, which is JSON:
//   [{"media":"https://b.oss-cn-hangzhou.aliyuncs.com/users/7/a.png","detail":"…"}]
//
// What counts as a URL:
// - It starts with "http://" or "https://" (scheme in any letter case) wherever that stands,
//   whatever comes before it: "见https://x", "(https://x)" and a JSON escape such as
//   "\nhttps://x" all hold "https://x".
// - The first character after "//" is not "/", "?" or "#": "https:///x" is no URL.
// - It runs on up to the first character that cannot stand in a written URL:
//   * ASCII control characters, the space, and  " < > \ ^ ` { | }
//     (so a JSON string ends it at its closing quote, and at any escape such as \" or \n,
//     and an HTML attribute ends it at its quote or the tag's ">");
//   * Unicode spaces (no-break space, the ideographic space U+3000, U+2000–U+200B, the line
//     and paragraph separators, U+FEFF …) and the punctuation that Chinese prose writes
//     around an address: ，。、；：！？（）《》「」『』【】〔〕“”‘’ « » and the ellipsis …;
//   * a byte that is not part of valid UTF-8 (the text is read as UTF-8).
//   Everything else stays in, including "'", "(", ")", "!", "*" and "%": uploaders write
//   object names with encodeURIComponent, which leaves those as they are.
// - Then trailing characters that close a sentence rather than the address are given
//   back: any of  . , ; : ! ? '  at the end, and a final ")" or "]" that has no opening
//   partner inside the URL ("(see https://x/a_(1).png)" keeps "a_(1).png").
// - What remains must still hold something after "//".
//
// Matching is left to right and without overlap; every URL is reported as often as it is
// written. The scan is linear in the length of the text (RE2, no backtracking).
#include <string>
#include <string_view>
#include <vector>

namespace media {

std::vector<std::string> FindUrls(std::string_view text);

}  // namespace media

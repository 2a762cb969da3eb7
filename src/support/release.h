// The release of this build, as the banner and the armor headers show it.
#pragma once

namespace vek {

inline constexpr const char VEK_RELEASE_STRING[] = "3.1.4vk";
inline constexpr const char VEK_RELEASE_DATE[] = "2026-12-23";

}  // namespace vek

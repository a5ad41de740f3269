// How often a page wants its frames: as they come while a person watches
// it, in one batch a second while its tab is hidden or its drawing paused
// (it stores them all the same, and draws them when shown again). Pure: no
// sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

enum class PageView { live, held };

// A held page's batches are this far apart at least.
inline constexpr uint64_t HELD_BATCH_INTERVAL_NS = 1'000'000'000;

// The view of {"view":"live"}, {"view":"hidden"} or {"view":"paused"} (the
// last two hold); none for any other text, which may be settings.
std::optional<PageView> decode_page_view(std::string_view text);

// Whether frames waiting for a page in this view go out now, the previous
// batch having gone at last_batch_ns.
bool batch_due(PageView view, uint64_t now_ns, uint64_t last_batch_ns);

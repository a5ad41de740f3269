/*
 * Reads a page's wish for live or held batches from its message, and decides from two clock
 * readings whether a batch may go.
 */
#include "liveview/page_view.hpp"

#include <nlohmann/json.hpp>

std::optional<PageView> decode_page_view(std::string_view text)
{
    // With exceptions off, malformed text yields a discarded value, which is no object and so
    // gives none.
    const nlohmann::json document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!document.is_object() || document.size() != 1) {
        return std::nullopt;
    }
    const auto view = document.find("view");
    if (view == document.end() || !view->is_string()) {
        return std::nullopt;
    }
    const std::string& name = view->get_ref<const std::string&>();
    if (name == "live") {
        return PageView::live;
    }
    if (name == "hidden" || name == "paused") {
        return PageView::held;
    }
    return std::nullopt;
}

bool batch_due(PageView view, uint64_t now_ns, uint64_t last_batch_ns)
{
    // A clock behind the last batch counts as due, before the unsigned subtraction could wrap.
    return view == PageView::live || now_ns < last_batch_ns || now_ns - last_batch_ns >= HELD_BATCH_INTERVAL_NS;
}

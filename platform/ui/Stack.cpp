#include "platform/ui/Stack.h"

#include <algorithm>

namespace zorva::ui {

Stack::Stack(Axis axis, double spacing, Alignment alignment, std::vector<ViewPtr> children)
    : axis_(axis), spacing_(spacing), alignment_(alignment) {
    for (auto& c : children) addChild(std::move(c));
}

namespace {
double along(Axis a, Size s) { return a == Axis::horizontal ? s.width : s.height; }
double across(Axis a, Size s) { return a == Axis::horizontal ? s.height : s.width; }
std::optional<double> along(Axis a, const ProposedSize& p) { return a == Axis::horizontal ? p.width : p.height; }
std::optional<double> across(Axis a, const ProposedSize& p) { return a == Axis::horizontal ? p.height : p.width; }
ProposedSize make(Axis a, std::optional<double> main, std::optional<double> cross) {
    return a == Axis::horizontal ? ProposedSize{main, cross} : ProposedSize{cross, main};
}
}  // namespace

Stack::Plan Stack::plan(const ProposedSize& proposal) {
    const auto& kids = children();
    Plan p;
    p.sizes.assign(kids.size(), Size{});
    std::vector<size_t> visible;
    for (size_t i = 0; i < kids.size(); ++i)
        if (!kids[i]->isCollapsed()) visible.push_back(i);
    if (visible.empty()) return p;

    const double totalSpacing = spacing_ * static_cast<double>(visible.size() - 1);
    const auto cross = across(axis_, proposal);
    const auto main = along(axis_, proposal);
    double usedMain = 0, maxCross = 0;
    if (!main) {
        for (size_t i : visible) p.sizes[i] = kids[i]->measure(make(axis_, std::nullopt, cross));
    } else {
        // Least flexible first: each child is offered an equal share of what
        // the children before it left over.
        std::vector<std::pair<double, size_t>> order;
        for (size_t i : visible) {
            const double lo = along(axis_, kids[i]->measure(make(axis_, 0.0, cross)));
            const double hi = along(axis_, kids[i]->measure(make(axis_, kUnbounded, cross)));
            order.push_back({hi - lo, i});
        }
        std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
        double remaining = std::max(*main - totalSpacing, 0.0);
        size_t left = order.size();
        for (auto [flex, i] : order) {
            const double share = remaining / static_cast<double>(left--);
            p.sizes[i] = kids[i]->measure(make(axis_, share, cross));
            remaining = std::max(remaining - along(axis_, p.sizes[i]), 0.0);
        }
    }
    for (size_t i : visible) {
        usedMain += along(axis_, p.sizes[i]);
        maxCross = std::max(maxCross, across(axis_, p.sizes[i]));
    }
    p.total = axis_ == Axis::horizontal ? Size{usedMain + totalSpacing, maxCross} : Size{maxCross, usedMain + totalSpacing};
    return p;
}

double Stack::arrange(const Plan& p, double crossExtent, bool placeChildren) {
    const auto& kids = children();
    const bool baseline = axis_ == Axis::horizontal && alignment_.vertical == VerticalAlignment::firstTextBaseline;
    // Place along the axis first (cross offset 0), so baselines can be read.
    double cursor = 0;
    bool first = true;
    for (size_t i = 0; i < kids.size(); ++i) {
        const Size s = p.sizes[i];
        if (kids[i]->isCollapsed()) {
            kids[i]->place(axis_ == Axis::horizontal ? Rect{cursor, 0, 0, 0} : Rect{0, cursor, 0, 0});
            continue;
        }
        if (!first) cursor += spacing_;
        first = false;
        kids[i]->place(axis_ == Axis::horizontal ? Rect{cursor, 0, s.width, s.height} : Rect{0, cursor, s.width, s.height});
        cursor += along(axis_, s);
    }
    if (baseline) {
        double maxBaseline = 0;
        for (auto& k : kids)
            if (!k->isCollapsed()) maxBaseline = std::max(maxBaseline, k->firstBaseline().value_or(k->size().height));
        double extent = 0;
        for (auto& k : kids) {
            if (k->isCollapsed()) continue;
            const double y = maxBaseline - k->firstBaseline().value_or(k->size().height);
            k->place(k->frame().offset(0, y));
            extent = std::max(extent, y + k->size().height);
        }
        return extent;
    }
    if (!placeChildren) return crossExtent;
    for (auto& k : kids) {
        if (k->isCollapsed()) continue;
        const Rect f = k->frame();
        if (axis_ == Axis::horizontal) {
            k->place(f.offset(0, alignOffset(alignment_.vertical, crossExtent, f.height)));
        } else {
            k->place(f.offset(alignOffset(alignment_.horizontal, crossExtent, f.width), 0));
        }
    }
    return crossExtent;
}

Size Stack::measure(const ProposedSize& proposal) {
    const Plan p = plan(proposal);
    if (axis_ == Axis::horizontal && alignment_.vertical == VerticalAlignment::firstTextBaseline) {
        return {p.total.width, arrange(p, p.total.height, false)};
    }
    return p.total;
}

void Stack::layoutChildren(Size size) {
    const Plan p = plan(ProposedSize::of(size));
    arrange(p, across(axis_, size), true);
}

}  // namespace zorva::ui

// The main screen's scale: Xft.dpi / 96 from the X resource database, read
// over the library's own connection, 1 when unset, 2 when there is no display
// at all, including a $DISPLAY that no server answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "XvfbServer.h"
#include "platform/ScreenScale.h"

using namespace zorva;
using zorva::testing::XvfbSuite;

TEST(ScreenScaleResources, XftDpiGivesTheScale) {
    struct Case {
        const char* db;
        double scale;
    };
    const Case cases[] = {
        {"", 1.0},
        {"Xft.dpi:\t96\n", 1.0},
        {"Xft.dpi:\t192\n", 2.0},
        {"Xft.antialias:\t1\nXft.dpi: 144\nXft.hinting:\t0\n", 1.5},
        {"Xft.dpi:\t120", 1.25},                 // last line without a newline
        {"Xft.dpi:\t96\nXft.dpi:\t192\n", 2.0},  // the last one wins
        {"Xft.dpi:\tlarge\n", 1.0},
        {"Xft.dpi:\t0\n", 1.0},  // not a density
        {"Xft.dpi:\t100000\n", 1.0},
        {"*dpi:\t192\nXterm.dpi:\t192\n", 1.0},  // only Xft.dpi counts
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(scaleFromXResources(c.db), c.scale) << c.db;
}

namespace {

// Sets $DISPLAY (or unsets it for null) for the scope of a test.
class DisplayVariable {
public:
    explicit DisplayVariable(const char* value) {
        if (const char* old = std::getenv("DISPLAY")) saved_ = old;
        if (value) ::setenv("DISPLAY", value, 1);
        else ::unsetenv("DISPLAY");
    }
    ~DisplayVariable() {
        if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> saved_;
};

// A display no server answers (nothing listens on its local socket).
constexpr const char* kDeadDisplay = ":64999";

class ScreenScaleTest : public XvfbSuite {
protected:
    void TearDown() override {
        if (x) x->deleteRootProperty(XCB_ATOM_RESOURCE_MANAGER);
    }
    void setResources(const std::string& db) { x->setRootString(XCB_ATOM_RESOURCE_MANAGER, db); }
};

}  // namespace

TEST_F(ScreenScaleTest, TheDisplaysXftDpiIsTheMainScreenScale) {
    const DisplayVariable display(server->display().c_str());
    struct Case {
        const char* db;  // null: no resource database at all
        double scale;
    };
    const Case cases[] = {
        {nullptr, 1.0},
        {"Xft.antialias:\t1\nXft.dpi:\t192\n", 2.0},
        {"Xft.dpi:\t144\n", 1.5},
        {"Xft.hinting:\t1\n", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db ? c.db : "(no RESOURCE_MANAGER)");
        if (c.db) setResources(c.db);
        else x->deleteRootProperty(XCB_ATOM_RESOURCE_MANAGER);
        EXPECT_EQ(displayScale(server->display().c_str()), c.scale);
        EXPECT_DOUBLE_EQ(mainScreenScale(), c.scale);
    }
}

TEST(ScreenScale, WithoutADisplayTheScaleIsTwo) {
    struct Case {
        const char* display;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, "DISPLAY unset"},
        {"", "DISPLAY empty"},
        {kDeadDisplay, "no server answers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const DisplayVariable display(c.display);
        EXPECT_DOUBLE_EQ(mainScreenScale(), 2.0);
    }
    EXPECT_EQ(displayScale(kDeadDisplay), std::nullopt);
}

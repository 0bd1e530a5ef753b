// The device interface's virtual slots are fixed: the closed host calls a
// device by slot, so each operation must sit at its own place in the virtual
// table. Reads the slot index out of a pointer to member function (Itanium
// C++ ABI, and its ARM variant).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "SPModbus.h"

namespace {

// The virtual table index of a virtual member function; -1 when f is not
// virtual (or the representation is not understood).
template <class F>
long slot_of(F f) {
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    } r;
    static_assert(sizeof(F) == sizeof(Rep), "unexpected member pointer size");
    std::memcpy(&r, &f, sizeof r);
#if defined(__arm__) || defined(__aarch64__)
    if ((r.adj & 1) == 0) {
        return -1;
    }
    return static_cast<long>(r.ptr / sizeof(void*));
#else
    if ((r.ptr & 1) == 0) {
        return -1;
    }
    return static_cast<long>((r.ptr - 1) / sizeof(void*));
#endif
}

}  // namespace

TEST(VirtualSlots, EveryOperationSitsAtItsFixedPlace) {
    using D = SPModbus;
    // Entries 8 and 9 are the destructor's two entries (complete object and
    // deleting), in the place of the ninth operation.
    struct Slot {
        const char* name;
        long index;
        long expected;
    } slots[] = {
        {"Get_Value", slot_of(&D::Get_Value), 0},
        {"LoadFromCache(string)",
         slot_of(static_cast<bool (D::*)(const std::string&)>(&D::LoadFromCache)), 1},
        {"LoadFromCache(bytes)",
         slot_of(static_cast<bool (D::*)(const uint8_t*, int)>(&D::LoadFromCache)), 2},
        {"DataId", slot_of(&D::DataId), 3},
        {"DeviceType", slot_of(&D::DeviceType), 4},
        {"DeviceIoControl", slot_of(&D::DeviceIoControl), 5},
        {"RoundDone", slot_of(&D::RoundDone), 6},
        {"UseControllerDb", slot_of(&D::UseControllerDb), 7},
        {"Reset", slot_of(&D::Reset), 10},
        {"InitV", slot_of(&D::InitV), 11},
        {"Init", slot_of(&D::Init), 12},
        {"InitSetting", slot_of(&D::InitSetting), 13},
        {"IsSupportDevice", slot_of(&D::IsSupportDevice), 14},
        {"GetChildVDevice", slot_of(&D::GetChildVDevice), 15},
        {"GetAllChildVDevices", slot_of(&D::GetAllChildVDevices), 16},
        {"SendSP", slot_of(&D::SendSP), 17},
        {"SendDelayData", slot_of(&D::SendDelayData), 18},
        {"SendDoData", slot_of(&D::SendDoData), 19},
        {"ReadDi", slot_of(&D::ReadDi), 20},
        {"ReadAi", slot_of(&D::ReadAi), 21},
        {"Get_SP_Value", slot_of(&D::Get_SP_Value), 22},
        {"RefreshStatus", slot_of(&D::RefreshStatus), 23},
        {"process", slot_of(&D::process), 24},
        {"IsProcessing", slot_of(&D::IsProcessing), 25},
        {"IsStalled", slot_of(&D::IsStalled), 26},
        {"SendData", slot_of(&D::SendData), 27},
        {"SendParityData", slot_of(&D::SendParityData), 28},
        {"OpenPort", slot_of(&D::OpenPort), 29},
        {"ClosePort", slot_of(&D::ClosePort), 30},
        {"process_payload", slot_of(&D::process_payload), 31},
        {"on_error", slot_of(&D::on_error), 32},
    };
    for (const Slot& s : slots) {
        EXPECT_EQ(s.index, s.expected) << s.name;
    }
    // The host's services that are not virtual stay out of the table.
    EXPECT_EQ(slot_of(&D::CheckThresholdWork), -1);
    EXPECT_EQ(slot_of(&D::DoBatchCheckThreshold), -1);
}

TEST(FrameworkRecords, HaveTheirFixedLayout) {
    static_assert(sizeof(tele_c_time) == 7, "tele_c_time is 7 packed bytes");
    EXPECT_EQ(offsetof(tele_c_time, year), 0u);
    EXPECT_EQ(offsetof(tele_c_time, month), 2u);
    EXPECT_EQ(offsetof(tele_c_time, second), 6u);
    // The base operations the headers compile in.
    struct Dev : SPModbus {
        bool LoadFromCache(const std::string&) override { return false; }
        bool LoadFromCache(const uint8_t*, int) override { return false; }
        int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
        void RoundDone() override {}
        bool process_payload(tab_type, size_t) override { return true; }
    } d;
    try {
        d.Get_Value(0, "x");
        ADD_FAILURE() << "Get_Value did not throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.on_error());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\n");
    EXPECT_EQ(d.GetChildVDevice(1), nullptr);
    EXPECT_TRUE(d.GetAllChildVDevices().empty());
}

/*
 * Builds the list of unit parameters, one row after another, from literal keys, labels and limits.
 * The add helper creates an item at the end of the list, and range then sets the limits on that
 * last item. The order of the calls is therefore the order of the parameters.
 */
#include "settings/catalogue.h"

namespace {

// One string carries all options of a row, separated by bars. These read: no pass-through, RS232,
// RS485, both.
constexpr char16_t kPassThroughModes[] = u"不透传|透传RS232|透传RS485|透传两者";
constexpr char16_t kBaudRates[] = u"115200|57600|38400|19200|9600|4800|2400|1200";

}  // namespace

// Appends without clearing, so items should come in empty: a second call would leave 44 entries.
// Starting empty, hbperiod is item 14 and so shows in grid row 15; inserting a row above it shifts
// it and all that follow.
void AppendSettingCatalogue(SettingCatalogue& items) {
    using enum CellClass;
    const auto add = [&items](const char* key, SettingType type, const char16_t* label,
                              const char16_t* explanation, CellClass cellClass,
                              const char16_t* optionText, ColorRef colour) {
        items.push_back(std::make_unique<CSettingItem>(key, type, label, explanation, cellClass,
                                                       optionText, colour));
    };
    // The range of the number parameter added last.
    const auto range = [&items](std::int64_t low, std::int64_t high) {
        // Must directly follow the add of its number row: with another add in between, the limits
        // would land on the wrong item, and an empty list has no back().
        items.back()->minNumber = low;
        items.back()->maxNumber = high;
    };
    // Rows whose explanation would only repeat the label pass the label twice.
    add("sn", ST_TEXT, u"序列号", u"序列号", CGridCell, u"", ROW_BLUE);
    add("ap", ST_TEXT, u"接入点", u"接入点", CGridCell, u"", ROW_GREEN);
    add("user", ST_TEXT, u"接入点用户", u"接入点用户", CGridCell, u"", ROW_GREEN);
    add("pass", ST_TEXT, u"接入点密码", u"接入点密码", CGridCell, u"", ROW_GREEN);
    add("addr0", ST_TEXT, u"服务器地址1", u"服务器地址1", CGridCell, u"", ROW_ORANGE);
    add("port0", ST_NUMBER, u"服务器端口1", u"服务器端口1", CGridCellNumeric, u"", ROW_ORANGE);
    range(0, SERVER_PORT_MAX);
    add("addr1", ST_TEXT, u"服务器地址2", u"服务器地址2", CGridCell, u"", ROW_ORANGE);
    add("port1", ST_NUMBER, u"服务器端口2", u"服务器端口2", CGridCellNumeric, u"", ROW_ORANGE);
    range(0, SERVER_PORT_MAX);
    add("addr2", ST_TEXT, u"服务器地址3", u"服务器地址3", CGridCell, u"", ROW_ORANGE);
    add("port2", ST_NUMBER, u"服务器端口3", u"服务器端口3", CGridCellNumeric, u"", ROW_ORANGE);
    range(0, SERVER_PORT_MAX);
    add("addr3", ST_TEXT, u"服务器地址4", u"服务器地址4", CGridCell, u"", ROW_ORANGE);
    add("port3", ST_NUMBER, u"服务器端口4", u"服务器端口4", CGridCellNumeric, u"", ROW_ORANGE);
    range(0, SERVER_PORT_MAX);
    // From here some explanations say more than the label: boot is sent just after the server
    // connection is made, heartbeat at intervals to keep it up.
    add("boot", ST_TEXT, u"启动包", u"刚连接上服务器发送的内容", CGridCellCustom, u"", ROW_BLUE);
    add("heartbeat", ST_TEXT, u"心跳包", u"定时发送心跳包的内容，保持与服务器的连接",
        CGridCellCustom, u"", ROW_BLUE);
    add("hbperiod", ST_NUMBER, u"心跳包周期", u"心跳包周期", CGridCellNumeric, u"", ROW_BLUE);
    range(0, HEARTBEAT_PERIOD_MAX);
    add("rsopt", ST_OPTION_INDEX, u"透传串口选项", u"透传串口选项", CGridCellCombo,
        kPassThroughModes, ROW_GREEN);
    add("br232", ST_OPTION_VALUE, u"RS232波特率", u"RS232波特率", CGridCellCombo, kBaudRates,
        ROW_GREEN);
    add("br485", ST_OPTION_VALUE, u"RS485波特率", u"RS485波特率", CGridCellCombo, kBaudRates,
        ROW_GREEN);
    // The output strings are received: the unit switches its output on or off when the server
    // sends them. The input strings below go the other way, sent to the server when voltage
    // appears at or leaves the input.
    add("outon", ST_TEXT, u"打开输出特征串", u"从服务器收到该串时打开输出", CGridCellCustom, u"",
        ROW_ORANGE);
    add("outoff", ST_TEXT, u"关闭输出特征串", u"从服务器收到该串时关闭输出", CGridCellCustom, u"",
        ROW_ORANGE);
    add("inon", ST_TEXT, u"有输入上传串", u"当输入口检测到变有电压时发送该串到服务器",
        CGridCellCustom, u"", ROW_ORANGE);
    add("inoff", ST_TEXT, u"无输入上传串", u"当输入口检测到变无电压时发送该串到服务器",
        CGridCellCustom, u"", ROW_ORANGE);
}

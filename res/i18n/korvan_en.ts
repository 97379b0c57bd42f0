<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>关于 Korvan</source>
        <translation>About Korvan</translation>
    </message>
    <message>
        <source>Korvan，1.0 版</source>
        <translation>Korvan, version 1.0</translation>
    </message>
    <message>
        <source>蜂窝数据终端参数配置工具</source>
        <translation>Configures cellular data units</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>以 MIT 许可证发布。使用 Qt 6（LGPL-3.0）和 cJSON（MIT）；Windows 版还带有 MinGW-w64 的运行库（GCC 运行库例外；winpthreads：MIT）。许可证全文随程序附带。</source>
        <translation>Released under the MIT licence. Uses Qt 6 (LGPL-3.0) and cJSON (MIT); the Windows version also carries the MinGW-w64 runtime (GCC runtime library exception; winpthreads: MIT). The licence texts come with the program.</translation>
    </message>
</context>
<context>
    <name>CCustomEditDialog</name>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>插入通配符：</source>
        <translation>Insert wildcard:</translation>
    </message>
    <message>
        <source>回车</source>
        <translation>Newline</translation>
    </message>
    <message>
        <source>序列号</source>
        <translation>Serial</translation>
    </message>
    <message>
        <source>注：特殊字符可用\xx的方式表示，xx为十六进制，如\07表示0x07对应字符</source>
        <translation>Note: write a special character as \xx, xx in hexadecimal; \07 stands for the character 0x07</translation>
    </message>
    <message>
        <source>第%1个字符处有误！</source>
        <translation>Error at character %1!</translation>
    </message>
</context>
<context>
    <name>CGridCell</name>
    <message>
        <source>内容有%1字节，设备最多收%2字节！</source>
        <translation>The text is %1 bytes; the unit takes at most %2!</translation>
    </message>
    <message>
        <source>第%1个字符“%2”无法用 %3 编码发给设备！</source>
        <translation>Character %1 (“%2”) cannot be sent to the unit in %3!</translation>
    </message>
</context>
<context>
    <name>CGridCellCustom</name>
    <message>
        <source>编辑内容</source>
        <translation>Edit value</translation>
    </message>
</context>
<context>
    <name>CKorvanDlg</name>
    <message>
        <source>%1（%2）</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>%1  (%2)</source>
        <translation>%1  (%2)</translation>
    </message>
    <message>
        <source>连接设备</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>保存参数</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>导出参数…</source>
        <translation>Export…</translation>
    </message>
    <message>
        <source>导入参数…</source>
        <translation>Import…</translation>
    </message>
    <message>
        <source>把表中的参数保存到文件 (Ctrl+S)</source>
        <translation>Save the grid&apos;s parameters to a file (Ctrl+S)</translation>
    </message>
    <message>
        <source>从文件读入参数到表中，按“保存参数”后写入设备 (Ctrl+O)</source>
        <translation>Read parameters from a file into the grid; Save then writes them to the unit (Ctrl+O)</translation>
    </message>
    <message>
        <source>保存后校验</source>
        <translation>Verify after saving</translation>
    </message>
    <message>
        <source>串口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud rate</translation>
    </message>
    <message>
        <source>关于 Korvan(&amp;A)...</source>
        <translation>&amp;About Korvan...</translation>
    </message>
    <message>
        <source>参数</source>
        <translation>Parameter</translation>
    </message>
    <message>
        <source>内容</source>
        <translation>Value</translation>
    </message>
    <message>
        <source>说明</source>
        <translation>Description</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>导出参数</source>
        <translation>Export parameters</translation>
    </message>
    <message>
        <source>参数文件 (*.json);;所有文件 (*)</source>
        <translation>Parameter files (*.json);;All files (*)</translation>
    </message>
    <message>
        <source>导入参数</source>
        <translation>Import parameters</translation>
    </message>
    <message>
        <source>参数导出失败：%1（%2）</source>
        <translation>Export failed: %1 (%2)</translation>
    </message>
    <message>
        <source>参数已导出到 %1</source>
        <translation>Parameters exported to %1</translation>
    </message>
    <message>
        <source>无法读取参数文件 %1：%2</source>
        <translation>Cannot read the parameter file %1: %2</translation>
    </message>
    <message>
        <source>已从 %1 导入 %2 项参数，按“保存参数”写入设备。</source>
        <translation>Imported %2 parameters from %1; press Save to write them to the unit.</translation>
    </message>
    <message>
        <source>参数文件来自序列号 %1 的设备；序列号属于设备本身，没有导入。</source>
        <translation>The parameter file comes from the unit with serial number %1; a serial number belongs to its unit and was not imported.</translation>
    </message>
    <message>
        <source>保存日志…</source>
        <translation>Save log…</translation>
    </message>
    <message>
        <source>保存日志</source>
        <translation>Save log</translation>
    </message>
    <message>
        <source>日志文件 (*.log *.txt);;所有文件 (*)</source>
        <translation>Log files (*.log *.txt);;All files (*)</translation>
    </message>
    <message>
        <source>日志保存失败：%1（%2）</source>
        <translation>Saving the log failed: %1 (%2)</translation>
    </message>
    <message>
        <source>日志已保存到 %1</source>
        <translation>Log saved to %1</translation>
    </message>
    <message>
        <source>参数正在写入设备。现在关闭窗口，就不知道设备是否保存了参数。</source>
        <translation>The parameters are being written to the unit. If you close the window now, you will not know whether the unit saved them.</translation>
    </message>
    <message>
        <source>设备正在重启，窗口正在校验它保存的参数。现在关闭窗口，就不知道参数是否都已保存。</source>
        <translation>The unit is restarting and the window is verifying the parameters it saved. If you close the window now, you will not know whether all of them were saved.</translation>
    </message>
    <message>
        <source>等待完成后关闭</source>
        <translation>Close when done</translation>
    </message>
    <message>
        <source>立即关闭</source>
        <translation>Close now</translation>
    </message>
    <message>
        <source>表中有修改过的参数还没有保存到设备（标有 ✎ 的行）。</source>
        <translation>The table holds changed parameters that have not been saved to the unit (the rows marked ✎).</translation>
    </message>
    <message>
        <source>留在窗口</source>
        <translation>Stay</translation>
    </message>
    <message>
        <source>放弃修改并关闭</source>
        <translation>Discard changes and close</translation>
    </message>
    <message>
        <source>日志文件写入失败：%1</source>
        <translation>Cannot write the log file: %1</translation>
    </message>
    <message>
        <source>日志文件恢复写入：%1 行日志未能写入文件</source>
        <translation>The log file is written again: %1 lines could not be kept in it</translation>
    </message>
    <message>
        <source>日志记录到文件夹 %1</source>
        <translation>Logging to files in the folder %1</translation>
    </message>
    <message>
        <source>日志不再记录到文件</source>
        <translation>No longer logging to a file</translation>
    </message>
    <message>
        <source>（窗口只保留最近 %1 行日志，更早的已删去；完整的日志在 %2）</source>
        <translation>(The window keeps the last %1 log lines; earlier ones were dropped. The whole log is in %2)</translation>
    </message>
    <message>
        <source>（窗口只保留最近 %1 行日志，更早的已删去；要保留完整的日志，请在日志的右键菜单中选择“记录日志到文件”）</source>
        <translation>(The window keeps the last %1 log lines; earlier ones were dropped. To keep the whole log, choose “Log to file” in the log&apos;s context menu)</translation>
    </message>
    <message>
        <source>日志文件夹</source>
        <translation>Log folder</translation>
    </message>
    <message>
        <source>无法打开日志文件夹 %1</source>
        <translation>Cannot open the log folder %1</translation>
    </message>
    <message>
        <source>查找…</source>
        <translation>Find…</translation>
    </message>
    <message>
        <source>记录日志到文件</source>
        <translation>Log to file</translation>
    </message>
    <message>
        <source>日志文件夹…</source>
        <translation>Log folder…</translation>
    </message>
    <message>
        <source>打开日志文件夹</source>
        <translation>Open log folder</translation>
    </message>
    <message>
        <source>打开串口并读取设备的参数 (F5)</source>
        <translation>Open the port and read the unit&apos;s parameters (F5)</translation>
    </message>
    <message>
        <source>把表中的参数写入设备 (F6)</source>
        <translation>Write the grid&apos;s parameters to the unit (F6)</translation>
    </message>
    <message>
        <source>日志</source>
        <translation>Log</translation>
    </message>
</context>
<context>
    <name>LogPane</name>
    <message>
        <source>新的日志 ↓</source>
        <translation>New lines ↓</translation>
    </message>
    <message>
        <source>有新的日志行：转到最后一行并跟随</source>
        <translation>New log lines: go to the last line and follow</translation>
    </message>
    <message>
        <source>在日志中查找</source>
        <translation>Find in the log</translation>
    </message>
    <message>
        <source>下一个</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>关闭查找 (Esc)</source>
        <translation>Close find (Esc)</translation>
    </message>
    <message>
        <source>查找</source>
        <translation>Find</translation>
    </message>
</context>
</TS>

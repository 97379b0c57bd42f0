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
</context>
</TS>

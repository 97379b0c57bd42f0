<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- Texts of the Qt-free core that the window shows: the parameters' labels, explanations
     and choices (src/settings/catalogue.cpp) and the log lines of the exchange
     (src/link/*.cpp). lupdate cannot see them, so they are kept here by hand;
     translation_test fails when one of them has no English. -->
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>Catalogue</name>
    <message>
        <source>序列号</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <source>接入点</source>
        <translation>APN</translation>
    </message>
    <message>
        <source>接入点用户</source>
        <translation>APN user</translation>
    </message>
    <message>
        <source>接入点密码</source>
        <translation>APN password</translation>
    </message>
    <message>
        <source>服务器地址1</source>
        <translation>Server 1</translation>
    </message>
    <message>
        <source>服务器端口1</source>
        <translation>Port 1</translation>
    </message>
    <message>
        <source>服务器地址2</source>
        <translation>Server 2</translation>
    </message>
    <message>
        <source>服务器端口2</source>
        <translation>Port 2</translation>
    </message>
    <message>
        <source>服务器地址3</source>
        <translation>Server 3</translation>
    </message>
    <message>
        <source>服务器端口3</source>
        <translation>Port 3</translation>
    </message>
    <message>
        <source>服务器地址4</source>
        <translation>Server 4</translation>
    </message>
    <message>
        <source>服务器端口4</source>
        <translation>Port 4</translation>
    </message>
    <message>
        <source>启动包</source>
        <translation>Start packet</translation>
    </message>
    <message>
        <source>刚连接上服务器发送的内容</source>
        <translation>Sent as soon as a server connection is up</translation>
    </message>
    <message>
        <source>心跳包</source>
        <translation>Heartbeat</translation>
    </message>
    <message>
        <source>定时发送心跳包的内容，保持与服务器的连接</source>
        <translation>Sent periodically to keep the server connection</translation>
    </message>
    <message>
        <source>心跳包周期</source>
        <translation>Beat period</translation>
    </message>
    <message>
        <source>透传串口选项</source>
        <translation>Pass-through</translation>
    </message>
    <message>
        <source>不透传</source>
        <translation>No pass-through</translation>
    </message>
    <message>
        <source>透传RS232</source>
        <translation>Pass through RS232</translation>
    </message>
    <message>
        <source>透传RS485</source>
        <translation>Pass through RS485</translation>
    </message>
    <message>
        <source>透传两者</source>
        <translation>Pass through both</translation>
    </message>
    <message>
        <source>RS232波特率</source>
        <translation>RS232 baud</translation>
    </message>
    <message>
        <source>RS485波特率</source>
        <translation>RS485 baud</translation>
    </message>
    <message>
        <source>打开输出特征串</source>
        <translation>Output on</translation>
    </message>
    <message>
        <source>从服务器收到该串时打开输出</source>
        <translation>Switches the output on when the server sends it</translation>
    </message>
    <message>
        <source>关闭输出特征串</source>
        <translation>Output off</translation>
    </message>
    <message>
        <source>从服务器收到该串时关闭输出</source>
        <translation>Switches the output off when the server sends it</translation>
    </message>
    <message>
        <source>有输入上传串</source>
        <translation>Input on</translation>
    </message>
    <message>
        <source>当输入口检测到变有电压时发送该串到服务器</source>
        <translation>Sent to the server when the input gets voltage</translation>
    </message>
    <message>
        <source>无输入上传串</source>
        <translation>Input off</translation>
    </message>
    <message>
        <source>当输入口检测到变无电压时发送该串到服务器</source>
        <translation>Sent to the server when the input loses voltage</translation>
    </message>
</context>
<context>
    <name>ConfigurationSession</name>
    <message>
        <source>%1应为 %2 到 %3 之间的整数。</source>
        <translation>%1 must be a whole number from %2 to %3.</translation>
    </message>
    <message>
        <source>第%1个字符处有误！</source>
        <translation>Error at character %1!</translation>
    </message>
    <message>
        <source>第%1个字符是控制字符 %2，单元格无法如实显示，不能作为参数内容！</source>
        <translation>Character %1 is the control character %2, which a cell cannot show as it is; it cannot be part of a value!</translation>
    </message>
    <message>
        <source>内容有%1字节，设备最多收%2字节！</source>
        <translation>The text is %1 bytes; the unit takes at most %2!</translation>
    </message>
    <message>
        <source>第%1个字符“%2”无法用 %3 编码发给设备！</source>
        <translation>Character %1 (“%2”) cannot be sent to the unit in %3!</translation>
    </message>
    <message>
        <source>参数文件有误：%1 第%2个字符是控制字符 %3，单元格无法如实显示，参数没有导入。</source>
        <translation>Parameter file error: character %2 of %1 is the control character %3, which a cell cannot show as it is. Nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件来自序列号 %1 的设备；序列号属于设备本身，没有导入。</source>
        <translation>The parameter file comes from the unit with serial number %1; a serial number belongs to its unit and was not imported.</translation>
    </message>
    <message>
        <source>正在打开串口...</source>
        <translation>Opening the port...</translation>
    </message>
    <message>
        <source>正在获取参数...</source>
        <translation>Asking the unit for its parameters...</translation>
    </message>
    <message>
        <source>本系统无法转换字符集 %1 的文字，不能连接设备。</source>
        <translation>This system cannot convert texts in the character set %1: no unit can be connected.</translation>
    </message>
    <message>
        <source>本系统无法转换字符集 %1 的文字：缺少 C 库的字符集转换模块（glibc 的 gconv 模块，应在 %2 中；Debian 的 libc6 软件包带有它们）。请安装后重新启动本程序；在此之前不能连接设备。</source>
        <translation>This system cannot convert texts in the character set %1: the C library&apos;s character-set converters (glibc&apos;s gconv modules, which belong in %2; Debian&apos;s libc6 package holds them) are missing. Install them and start the program again; until then no unit can be connected.</translation>
    </message>
    <message>
        <source>字符集 %1 的文字转换失败：交换已停止，没有读取或写入任何值。</source>
        <translation>Converting texts in the character set %1 failed: the exchange was stopped; no value was taken or sent.</translation>
    </message>
    <message>
        <source>获取参数超时！</source>
        <translation>The unit did not send its parameters in time!</translation>
    </message>
    <message>
        <source>设备未确认保存！参数可能没有写入设备：请重新连接设备，查看设备中的参数。</source>
        <translation>The unit did not confirm the save! The parameters may not have been written: connect again and look at what the unit holds.</translation>
    </message>
    <message>
        <source>设备已确认保存，但串口断开，无法读回参数校验：请重新连接设备查看参数。</source>
        <translation>The unit acknowledged the save, but the port was lost and the parameters could not be read back to verify them: connect again and look at what the unit holds.</translation>
    </message>
    <message>
        <source>设备重启后没有应答，无法校验参数：请检查设备后重新连接。</source>
        <translation>The unit did not answer after its restart, so the parameters could not be verified: check the unit, then connect again.</translation>
    </message>
    <message>
        <source>串口打开失败！</source>
        <translation>The port could not be opened!</translation>
    </message>
    <message>
        <source>数据已保存，正在重启设备...</source>
        <translation>Saved; the unit is restarting...</translation>
    </message>
    <message>
        <source>收到设备参数，保留了您尚未保存的修改：%1</source>
        <translation>The unit sent its parameters; your unsaved changes were kept: %1</translation>
    </message>
    <message>
        <source>校验通过：设备已保存全部参数。</source>
        <translation>Verified: the unit holds every parameter sent.</translation>
    </message>
    <message>
        <source>校验不一致：%1 设备中为“%2”，发送的是“%3”。</source>
        <translation>Verify mismatch: %1 is "%2" in the unit, "%3" was sent.</translation>
    </message>
    <message>
        <source>参数没有修改，仍将全部参数写入设备。</source>
        <translation>No parameter was changed; all parameters are written to the unit all the same.</translation>
    </message>
    <message>
        <source>将修改的参数：%1</source>
        <translation>Parameters to change: %1</translation>
    </message>
    <message>
        <source>无法生成保存数据（内存不足）：请重试。</source>
        <translation>The save data could not be built (out of memory): please try again.</translation>
    </message>
    <message>
        <source>%1的内容超过63字节，已截断</source>
        <translation>%1 is longer than 63 bytes and was cut</translation>
    </message>
    <message>
        <source>保存数据共 %1 字节，超过设备上限 %2 字节，没有写入设备：请缩短较长的参数后再保存。</source>
        <translation>The save data has %1 bytes, more than the unit's limit of %2 bytes, and was not written: shorten the longest parameters and save again.</translation>
    </message>
    <message>
        <source>等待设备重启后校验参数...</source>
        <translation>Waiting for the unit to restart to verify the parameters...</translation>
    </message>
    <message>
        <source>没有可用的串口：请连接设备，待串口出现在列表中后再连接。</source>
        <translation>No serial port is available: plug the unit in and connect once its port appears in the list.</translation>
    </message>
    <message>
        <source>找不到串口 %1：请检查设备是否已连接、串口名是否正确。</source>
        <translation>Port %1 not found: check that the unit is plugged in and the port name is right.</translation>
    </message>
    <message>
        <source>串口 %1 正被其他程序占用：请关闭占用它的程序后再连接。</source>
        <translation>Port %1 is in use by another program: close that program, then connect again.</translation>
    </message>
    <message>
        <source>没有权限打开串口 %1：请向本机管理员申请该设备的访问权限。</source>
        <translation>No permission to open port %1: ask the administrator of this PC for access to the device.</translation>
    </message>
    <message>
        <source>没有权限打开串口 %1：当前用户不在该设备所属的 %2 组中。请运行 sudo usermod -aG %2 $USER，然后注销并重新登录。</source>
        <translation>No permission to open port %1: you are not in the group %2 that owns it. Run sudo usermod -aG %2 $USER, then log out and in again.</translation>
    </message>
    <message>
        <source>%1 不是串口设备：请选择其他串口。</source>
        <translation>%1 is not a serial port: choose another port.</translation>
    </message>
    <message>
        <source>无法打开串口 %1：请检查设备连接后重试。</source>
        <translation>Cannot open port %1: check the connection to the unit and try again.</translation>
    </message>
    <message>
        <source>串口已断开！串口 %1 的数据发不出去（写入超时）：请检查串口线和设备电源，然后重新连接。</source>
        <translation>The port is lost! Nothing could be sent on port %1 (write timed out): check the cable and the unit's power, then connect again.</translation>
    </message>
    <message>
        <source>串口已断开！串口 %1 读写出错：请检查串口线和设备电源，然后重新连接。</source>
        <translation>The port is lost! Reading or writing port %1 failed: check the cable and the unit's power, then connect again.</translation>
    </message>
    <message>
        <source>串口已断开！串口 %1 已被拔出或设备已断电：请重新插好后按“连接设备”。</source>
        <translation>The port is lost! Port %1 was unplugged or the unit lost power: plug it in again and press Connect.</translation>
    </message>
    <message>
        <source>参数文件有误：文件不是 JSON 对象，参数没有导入。</source>
        <translation>Parameter file error: the file is not a JSON object; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：第%1行附近不是有效的 JSON，参数没有导入。</source>
        <translation>Parameter file error: not valid JSON near line %1; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 不对，这不是本程序的参数文件（应有 "format": "%2" 和 "version": %3），参数没有导入。</source>
        <translation>Parameter file error: %1 is wrong, this is not a parameter file of this program (it needs "format": "%2" and "version": %3); nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：文件版本（version）%1 比本程序能读的版本 %2 新，请用新版程序导入，参数没有导入。</source>
        <translation>Parameter file error: the file's version %1 is newer than version %2, the newest this program reads; import it with a newer program. Nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 不是设备参数，参数没有导入。</source>
        <translation>Parameter file error: %1 is not a parameter of the unit; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 出现了不止一次，参数没有导入。</source>
        <translation>Parameter file error: %1 appears more than once; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 应为整数，文件中是 %2，参数没有导入。</source>
        <translation>Parameter file error: %1 must be a whole number, the file has %2; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 应在 %2 到 %3 之间，文件中是 %4，参数没有导入。</source>
        <translation>Parameter file error: %1 must be from %2 to %3, the file has %4; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 应为以下之一：%2，文件中是 %3，参数没有导入。</source>
        <translation>Parameter file error: %1 must be one of %2, the file has %3; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 与序号不符：序号对应“%2”，文件中是 %3，参数没有导入。</source>
        <translation>Parameter file error: %1 does not match its index: the index stands for "%2", the file has %3; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 应为带引号的文本，文件中是 %2，参数没有导入。</source>
        <translation>Parameter file error: %1 must be a quoted text, the file has %2; nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 不是 UTF-8 文本，请把文件存为 UTF-8 编码后再导入，参数没有导入。</source>
        <translation>Parameter file error: %1 is not UTF-8 text; save the file as UTF-8 and import it again. Nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 第%2个字符处有误！参数没有导入。</source>
        <translation>Parameter file error: %1 has an error at character %2! Nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 有 %2 字节，设备最多收 %3 字节，参数没有导入。</source>
        <translation>Parameter file error: %1 is %2 bytes; the unit takes at most %3. Nothing was imported.</translation>
    </message>
    <message>
        <source>参数文件有误：%1 第%2个字符“%3”无法用 %4 编码发给设备，参数没有导入。</source>
        <translation>Parameter file error: character %2 of %1 (“%3”) cannot be sent to the unit in %4. Nothing was imported.</translation>
    </message>
</context>
</TS>

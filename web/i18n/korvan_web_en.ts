<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The page's own texts (web/index.html and the page's scripts); the window's texts that the page shows
     come from res/i18n. scripts/build-web turns both into the page's dictionary. -->
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>WebPage</name>
    <message>
        <source>这个浏览器不能打开串口。请在电脑上用 Chrome、Edge、Opera 等基于 Chromium 的浏览器（89 版以上）打开本页。</source>
        <translation>This browser cannot open serial ports. Open this page on a computer in Chrome, Edge, Opera or another Chromium-based browser (version 89 or later).</translation>
    </message>
    <message>
        <source>本页的新版本已下载并校验，重新载入本页后使用。</source>
        <translation>A new version of this page has been downloaded and checked; it is used from the next load.</translation>
    </message>
    <message>
        <source>选择串口…</source>
        <translation>Choose port…</translation>
    </message>
    <message>
        <source>串口 %1</source>
        <translation>Port %1</translation>
    </message>
    <message>
        <source>%1（USB %2:%3）</source>
        <translation>%1 (USB %2:%3)</translation>
    </message>
    <message>
        <source>设备编码</source>
        <translation>Unit's code page</translation>
    </message>
    <message>
        <source>GBK（中文 Windows）</source>
        <translation>GBK (Chinese Windows)</translation>
    </message>
    <message>
        <source>已修改</source>
        <translation>Changed</translation>
    </message>
    <message>
        <source>读作：</source>
        <translation>Reads as:</translation>
    </message>
    <message>
        <source>%1应为 %2 到 %3 之间的整数。</source>
        <translation>%1 must be a whole number from %2 to %3.</translation>
    </message>
    <message>
        <source>（页面只保留最近 %1 行日志，更早的已删去；要保留日志，请按“保存日志…”）</source>
        <translation>(The page keeps only the last %1 log lines; older ones were removed. To keep the log, press “Save log…”.)</translation>
    </message>
    <message>
        <source>无法载入程序核心：%1</source>
        <translation>The program's core could not be loaded: %1</translation>
    </message>
</context>
</TS>

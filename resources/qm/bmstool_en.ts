<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>AdapterHint</name>
    <message>
        <source>进程 %1</source>
        <translation>process %1</translation>
    </message>
    <message>
        <source>%1（pid %2）</source>
        <translation>%1 (pid %2)</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>%1 正被其他程序占用。解决：关闭该程序（sudo bmsctl ports 可查出是哪个）</source>
        <translation>%1 is in use by another program. Fix: close it (sudo bmsctl ports tells which one it is)</translation>
    </message>
    <message>
        <source>无法打开 %1：%2</source>
        <translation>Cannot open %1: %2</translation>
    </message>
    <message>
        <source>brltty（盲文显示驱动）正在运行，可能会占用适配器：sudo systemctl mask brltty-udev.service brltty.service</source>
        <translation>brltty (a braille display driver) is running and may take the adapter: sudo systemctl mask brltty-udev.service brltty.service</translation>
    </message>
    <message>
        <source>ModemManager 正在运行，可能会探测适配器：sudo systemctl stop ModemManager</source>
        <translation>ModemManager is running and may probe the adapter: sudo systemctl stop ModemManager</translation>
    </message>
    <message>
        <source>没有打开 %1 的权限（属于 %2 组）。解决：拔下适配器再插上，bmstool 的 udev 规则即会生效；或 sudo usermod -aG %2 $USER 后重新登录</source>
        <translation>No permission for %1 (group %2). Fix: unplug the adapter and plug it in again, so that the udev rule of bmstool applies; or sudo usermod -aG %2 $USER, then log in again</translation>
    </message>
    <message>
        <source>没有打开 %1 的权限（属于 %2 组）。解决：sudo usermod -aG %2 $USER 后重新登录；或安装 bmstool 软件包，其 udev 规则让桌面用户直接使用适配器</source>
        <translation>No permission for %1 (group %2). Fix: sudo usermod -aG %2 $USER, then log in again; or install the bmstool package, whose udev rule lets the desktop user in</translation>
    </message>
    <message>
        <source>%1 正被 %2占用。解决：关闭该程序，或结束它：kill %3</source>
        <translation>%1 is in use by %2. Fix: close that program, or end it: kill %3</translation>
    </message>
    <message>
        <source>%1 的权限位不允许其所有者读写。解决：sudo chmod u+rw %1</source>
        <translation>The mode of %1 keeps its owner out. Fix: sudo chmod u+rw %1</translation>
    </message>
    <message>
        <source>%1 的权限位不允许 %2 组读写。解决：sudo chmod g+rw %1</source>
        <translation>The mode of %1 keeps its group %2 out. Fix: sudo chmod g+rw %1</translation>
    </message>
    <message>
        <source>%1，即 %2 服务</source>
        <translation>%1, the %2 service</translation>
    </message>
    <message>
        <source>%1 正被 %2占用。解决：%3（服务运行时一直占用适配器）</source>
        <translation>%1 is in use by %2. Fix: %3 (while the service runs, it keeps the adapter)</translation>
    </message>
    <message>
        <source>%1 正被 %2占用。解决：关闭这些程序，或结束它们：kill %3</source>
        <translation>%1 is in use by %2. Fix: close those programs, or end them: kill %3</translation>
    </message>
</context>
<context>
    <name>WriteRange</name>
    <message>
        <source>错误：电池类型未知</source>
        <translation>Error: unknown battery type</translation>
    </message>
    <message>
        <source>错误：串数设置超限</source>
        <translation>Error: cell count out of range</translation>
    </message>
    <message>
        <source>错误：循环次数设置超限</source>
        <translation>Error: cycle count out of range</translation>
    </message>
    <message>
        <source>错误：温度上限设置超限</source>
        <translation>Error: upper temperature limit out of range</translation>
    </message>
    <message>
        <source>错误：温度下限设置超限</source>
        <translation>Error: lower temperature limit out of range</translation>
    </message>
    <message>
        <source>错误：设计容量范围设置超限</source>
        <translation>Error: design capacity out of range</translation>
    </message>
    <message>
        <source>错误：充电最大电流设置超限</source>
        <translation>Error: maximum charge current out of range</translation>
    </message>
    <message>
        <source>错误：放电最大电流设置超限</source>
        <translation>Error: maximum discharge current out of range</translation>
    </message>
    <message>
        <source>错误：充电截止电流设置超限</source>
        <translation>Error: charge cut-off current out of range</translation>
    </message>
    <message>
        <source>错误：欠压保护值设置超限</source>
        <translation>Error: under-voltage protection out of range</translation>
    </message>
    <message>
        <source>错误：三元锂过压保护值设置超限</source>
        <translation>Error: over-voltage protection (NMC) out of range</translation>
    </message>
    <message>
        <source>错误：磷酸铁锂过压保护值设置超限</source>
        <translation>Error: over-voltage protection (LiFePO4) out of range</translation>
    </message>
</context>
<context>
    <name>frmMain</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>电池模块管理工具</source>
        <translation>BMS Tool</translation>
    </message>
    <message>
        <source>设备已经连接成功</source>
        <translation>Device connected</translation>
    </message>
    <message>
        <source>等待连接...%1</source>
        <translation>Waiting for connection...%1</translation>
    </message>
    <message>
        <source>连接断开...</source>
        <translation>Connection lost...</translation>
    </message>
    <message>
        <source>开始读取电池组信息...</source>
        <translation>Requesting the pack status...</translation>
    </message>
    <message>
        <source>串口未连接上，无法读取<byte value="xd"/>
</source>
        <translation>Not connected to the BMS: nothing can be read<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>读取电池组信息中,请等待...</source>
        <translation>Reading the pack status, please wait...</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>停止读取电池组信息...</source>
        <translation>Stopped reading the pack status...</translation>
    </message>
    <message>
        <source>读取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>读取成功</source>
        <translation>Status read</translation>
    </message>
    <message>
        <source>读取电池组参数中,请等待...</source>
        <translation>Reading the pack settings, please wait...</translation>
    </message>
    <message>
        <source>串口未连接上，无法设置<byte value="xd"/>
</source>
        <translation>Not connected to the BMS: nothing can be set<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>设置电池组参数中,请等待...</source>
        <translation>Writing the pack settings, please wait...</translation>
    </message>
    <message>
        <source>存在参数设置超出范围，请重新设置<byte value="xd"/>
</source>
        <translation>Some values are out of range: please correct them<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>配置读取成功</source>
        <translation>Settings read</translation>
    </message>
    <message>
        <source>参数设置成功</source>
        <translation>Settings written</translation>
    </message>
    <message>
        <source>参数设置成功！<byte value="xd"/>
</source>
        <translation>Settings written!<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>参数设置失败</source>
        <translation>Settings refused</translation>
    </message>
    <message>
        <source>参数设置失败,请重新设置！<byte value="xd"/>
</source>
        <translation>The BMS refused the settings: please set them again!<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>串口信息</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>状态信息</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>参数设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>最小化</source>
        <translation>Minimise</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>等待连接...</source>
        <translation>Waiting for connection...</translation>
    </message>
    <message>
        <source>电池总电压</source>
        <translation>Total V</translation>
    </message>
    <message>
        <source>0</source>
        <translation>0</translation>
    </message>
    <message>
        <source>PACK端电压</source>
        <translation>Pack V</translation>
    </message>
    <message>
        <source>实际电流</source>
        <translation>Current</translation>
    </message>
    <message>
        <source>实际容量</source>
        <translation>Full cap</translation>
    </message>
    <message>
        <source>剩余容量</source>
        <translation>Left cap</translation>
    </message>
    <message>
        <source>循环次数</source>
        <translation>Cycles</translation>
    </message>
    <message>
        <source>电量百分比</source>
        <translation>Charge</translation>
    </message>
    <message>
        <source>电池温度</source>
        <translation>Temp.</translation>
    </message>
    <message>
        <source>串数</source>
        <translation>Cells</translation>
    </message>
    <message>
        <source>串1电压</source>
        <translation>Cell 1</translation>
    </message>
    <message>
        <source>串2电压</source>
        <translation>Cell 2</translation>
    </message>
    <message>
        <source>串3电压</source>
        <translation>Cell 3</translation>
    </message>
    <message>
        <source>串4电压</source>
        <translation>Cell 4</translation>
    </message>
    <message>
        <source>温度上限</source>
        <translation>Max temp</translation>
    </message>
    <message>
        <source>设计容量</source>
        <translation>Capacity</translation>
    </message>
    <message>
        <source>充电最大电流</source>
        <translation>Max charge</translation>
    </message>
    <message>
        <source>放电最大电流</source>
        <translation>Max disch.</translation>
    </message>
    <message>
        <source>充电截止电流</source>
        <translation>Cut-off</translation>
    </message>
    <message>
        <source>电池类型</source>
        <translation>Cell type</translation>
    </message>
    <message>
        <source>设置参数</source>
        <translation>Write</translation>
    </message>
    <message>
        <source>读取参数</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>设置范围：（1-4串）</source>
        <translation>Range: 1-4 cells</translation>
    </message>
    <message>
        <source>设置范围：（0-5000）</source>
        <translation>Range: 0-5000</translation>
    </message>
    <message>
        <source>设置范围：（55-75）</source>
        <translation>Range: 55-75 °C</translation>
    </message>
    <message>
        <source>设置范围：（0-62000mAh）</source>
        <translation>Range: 0-62000 mAh</translation>
    </message>
    <message>
        <source>设置范围：（100-50000mA）</source>
        <translation>Range: 100-50000 mA</translation>
    </message>
    <message>
        <source>设置范围：(100-50000mA）</source>
        <translation>Range: 100-50000 mA</translation>
    </message>
    <message>
        <source>设置范围：（0-5000mA）</source>
        <translation>Range: 0-5000 mA</translation>
    </message>
    <message>
        <source>1串</source>
        <translation>1 cell</translation>
    </message>
    <message>
        <source>2串</source>
        <translation>2 cells</translation>
    </message>
    <message>
        <source>3串</source>
        <translation>3 cells</translation>
    </message>
    <message>
        <source>4串</source>
        <translation>4 cells</translation>
    </message>
    <message>
        <source>未知电池类型</source>
        <translation>Unknown</translation>
    </message>
    <message>
        <source>三元锂电池</source>
        <translation>NMC</translation>
    </message>
    <message>
        <source>磷酸铁锂电池</source>
        <translation>LiFePO4</translation>
    </message>
    <message>
        <source>温度下限</source>
        <translation>Min temp</translation>
    </message>
    <message>
        <source>设置范围：（-40-0）</source>
        <translation>Range: -40 to 0 °C</translation>
    </message>
    <message>
        <source>欠压保护值</source>
        <translation>Under-volt.</translation>
    </message>
    <message>
        <source>过压保护值</source>
        <translation>Over-volt.</translation>
    </message>
    <message>
        <source>设置范围：（2000-3200mv）</source>
        <translation>Range: 2000-3200 mV</translation>
    </message>
    <message>
        <source>三元锂：（4000-4450mv）</source>
        <translation>NMC: 4000-4450 mV</translation>
    </message>
    <message>
        <source>磷酸铁锂：（3500-3750mv）</source>
        <translation>LiFePO4: 3500-3750 mV</translation>
    </message>
    <message>
        <source>回复在请求后 %1 毫秒才到，晚于 %2 毫秒的等待时间，已丢弃</source>
        <translation>The reply came %1 ms after its request, later than the %2 ms wait; dropped</translation>
    </message>
</context>
</TS>

# The connect assistant: opens a new Chrome window on the ChatGPT plugins
# page and fills in the "Add custom MCP server" form for this computer
# through the page's accessibility tree. It never ticks the acknowledgement,
# never presses Create and never approves anything; it sends no keystrokes
# or clicks. Progress goes to share-connect-progress.json beside this script;
# the only standard output is one JSON result line.
param(
    [Parameter(Mandatory = $true)]
    [string]$Endpoint,
    [Parameter(Mandatory = $true)]
    [string]$ChromePath
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 3
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)

# Filled in by the host from the values the program was built with.
$ChatGptOrigin = '__KORVO_CHATGPT_ORIGIN__'
$DeviceDomain = '__KORVO_DEVICE_DOMAIN__'
$PluginName = 'Korvo Share'
$Scopes = 'desktop, offline_access'

$endpointPattern = '^https://pc-[0-9a-f]{24}\.' + [regex]::Escape($DeviceDomain) + '/mcp$'
if (-not ($Endpoint -cmatch $endpointPattern)) {
    throw 'Invalid device endpoint'
}
if (-not ([System.IO.Path]::GetFileName($ChromePath) -ieq 'chrome.exe') -or
    -not (Test-Path -LiteralPath $ChromePath -PathType Leaf)) {
    throw 'Chrome executable is unavailable'
}

Add-Type -AssemblyName UIAutomationClient
Add-Type -AssemblyName UIAutomationTypes
Add-Type -AssemblyName Accessibility
$accessibilityAssembly = [System.Reflection.Assembly]::LoadWithPartialName('Accessibility').Location
Add-Type -Path ([System.IO.Path]::Combine($PSScriptRoot, 'share-msaa.cs')) `
    -ReferencedAssemblies @('System.dll', $accessibilityAssembly)
Add-Type -TypeDefinition @'
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;

public static class KorvoChromeWindows
{
    private delegate bool EnumWindowsProc(IntPtr hwnd, IntPtr lParam);

    [DllImport("user32.dll")]
    private static extern bool EnumWindows(EnumWindowsProc callback, IntPtr lParam);

    [DllImport("user32.dll")]
    private static extern bool IsWindowVisible(IntPtr hwnd);

    [DllImport("user32.dll")]
    private static extern uint GetWindowThreadProcessId(IntPtr hwnd, out uint processId);

    public static string ProcessName(IntPtr hwnd)
    {
        uint pid;
        GetWindowThreadProcessId(hwnd, out pid);
        if (pid == 0) return "";
        try { return Process.GetProcessById((int)pid).ProcessName; } catch { return ""; }
    }

    public static IntPtr[] Visible()
    {
        var found = new List<IntPtr>();
        EnumWindows(delegate (IntPtr hwnd, IntPtr unused)
        {
            if (IsWindowVisible(hwnd) && string.Equals(ProcessName(hwnd), "chrome", StringComparison.OrdinalIgnoreCase))
            {
                found.Add(hwnd);
            }
            return true;
        }, IntPtr.Zero);
        return found.ToArray();
    }
}
'@

$progressPath = [System.IO.Path]::Combine($PSScriptRoot, 'share-connect-progress.json')
$utf8 = New-Object System.Text.UTF8Encoding($false)
$script:lastCheckpoint = $null

function Write-Checkpoint([string]$Stage, [string]$Message, [string]$Diagnostic = '') {
    $key = $Stage + "`n" + $Diagnostic
    if ($script:lastCheckpoint -ceq $key) { return }
    $script:lastCheckpoint = $key
    $json = [ordered]@{ stage = $Stage; message = $Message; diagnostic = $Diagnostic } | ConvertTo-Json -Compress
    $temporary = $progressPath + '.tmp'
    [System.IO.File]::WriteAllText($temporary, $json, $utf8)
    Move-Item -LiteralPath $temporary -Destination $progressPath -Force
}

function Exit-WithResult([string]$Stage, [string]$Message) {
    $line = [ordered]@{ stage = $Stage; message = $Message } | ConvertTo-Json -Compress
    [Console]::Out.WriteLine($line)
    exit 0
}

$AddressNames = @('Address and search bar', 'Address bar', '地址和搜索栏', '地址与搜索栏', '地址栏')
$AddNames = @('Add', '添加')
$CustomNames = @('Add custom MCP server', '添加自定义 MCP 服务器', '添加自定义 MCP 服务')
$UrlNames = @('Server URL', '服务器 URL', '服务器网址', '服务器地址')
$NameNames = @('Name', '名称')
$ScopeNames = @('Base scopes', '基础范围', '基本范围')
$AdvancedNames = @('Advanced OAuth settings', '高级 OAuth 设置', 'OAuth 高级设置')
$AuthNames = @('Authentication', '身份验证', '认证')

$TypeEdit = [System.Windows.Automation.ControlType]::Edit
$TypeButton = [System.Windows.Automation.ControlType]::Button
$TypeCombo = [System.Windows.Automation.ControlType]::ComboBox
$ClickableTypes = @(
    [System.Windows.Automation.ControlType]::Button,
    [System.Windows.Automation.ControlType]::MenuItem,
    [System.Windows.Automation.ControlType]::SplitButton,
    [System.Windows.Automation.ControlType]::ComboBox,
    [System.Windows.Automation.ControlType]::Custom)

function Get-Root([IntPtr]$Window) {
    return [System.Windows.Automation.AutomationElement]::FromHandle($Window)
}

# Exact search: enabled descendants of the wanted type whose name is one of
# the names. More than one is an error; none gives $null.
function Find-Exact([IntPtr]$Window, $Type, [string[]]$Names) {
    $root = Get-Root $Window
    $condition = New-Object System.Windows.Automation.PropertyCondition(
        [System.Windows.Automation.AutomationElement]::ControlTypeProperty, $Type)
    $found = @()
    foreach ($element in $root.FindAll([System.Windows.Automation.TreeScope]::Descendants, $condition)) {
        if ($Names -ccontains $element.Current.Name -and $element.Current.IsEnabled) {
            $found += $element
        }
    }
    if ($found.Count -gt 1) { throw 'Ambiguous visible control' }
    if ($found.Count -eq 1) { return $found[0] }
    return $null
}

function Find-Control([IntPtr]$Window, $Type, [string[]]$Names, [string]$Kind) {
    $element = Find-Exact $Window $Type $Names
    if ($null -ne $element) { return $element }
    return [KorvoAccessible]::Find($Window, $Names, $Kind)
}

function Find-Clickable([IntPtr]$Window, [string[]]$Names) {
    $root = Get-Root $Window
    foreach ($element in $root.FindAll([System.Windows.Automation.TreeScope]::Descendants,
            [System.Windows.Automation.Condition]::TrueCondition)) {
        if ($Names -ccontains $element.Current.Name -and $ClickableTypes -contains $element.Current.ControlType) {
            if ($element.Current.IsEnabled) { return $element }
            break
        }
    }
    return [KorvoAccessible]::Find($Window, $Names, 'action')
}

function Read-Value($Control) {
    if ($Control -is [KorvoAccessibleNode]) { return $Control.Value }
    $pattern = $null
    if ($Control.TryGetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern, [ref]$pattern)) {
        return $pattern.Current.Value
    }
    if ($Control.TryGetCurrentPattern([System.Windows.Automation.SelectionPattern]::Pattern, [ref]$pattern)) {
        $selected = @($pattern.Current.GetSelection())
        if ($selected.Count -eq 1) { return $selected[0].Current.Name }
    }
    return $null
}

function Set-Value($Control, [string]$Value) {
    if ($Control -is [KorvoAccessibleNode]) {
        $Control.SetValue($Value)
        return
    }
    $pattern = $null
    if (-not $Control.TryGetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern, [ref]$pattern) -or
        $pattern.Current.IsReadOnly) {
        throw 'Field is not settable'
    }
    $pattern.SetValue($Value)
    if (-not ($pattern.Current.Value -ceq $Value)) { throw 'Field verification failed' }
}

function Invoke-Control($Control) {
    if ($Control -is [KorvoAccessibleNode]) {
        $Control.Press()
        return
    }
    $pattern = $null
    if ($Control.TryGetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern, [ref]$pattern)) {
        $pattern.Invoke()
        return
    }
    if ($Control.TryGetCurrentPattern([System.Windows.Automation.ExpandCollapsePattern]::Pattern, [ref]$pattern)) {
        $pattern.Expand()
        return
    }
    throw 'Control cannot be activated'
}

function Test-PluginPage([IntPtr]$Window) {
    $bar = Find-Exact $Window $TypeEdit $AddressNames
    if ($null -eq $bar) { return $false }
    $text = [string](Read-Value $bar)
    if (-not ($text -match '^https?://')) { $text = 'https://' + $text }
    $uri = $null
    if (-not [System.Uri]::TryCreate($text, [System.UriKind]::Absolute, [ref]$uri)) { return $false }
    $origin = [System.Uri]$ChatGptOrigin
    return $uri.Scheme -ceq 'https' -and $uri.Host -ceq $origin.Host -and $uri.AbsolutePath -ceq '/plugins' -and
        [string]::IsNullOrEmpty($uri.UserInfo) -and [string]::IsNullOrEmpty($uri.Query)
}

$before = @([KorvoChromeWindows]::Visible())
$deadline = (Get-Date).AddSeconds(165)
Start-Process -FilePath $ChromePath -ArgumentList @('--new-window', ($ChatGptOrigin + '/plugins')) | Out-Null
Write-Checkpoint 'opening' '正在打开专用的 ChatGPT 添加窗口…'

$target = [IntPtr]::Zero
$menuOpen = $false
$formOpen = $false
$advancedPressed = $false

while ((Get-Date) -lt $deadline) {
    $pause = 400
    try {
        if ($target -eq [IntPtr]::Zero) {
            $new = @([KorvoChromeWindows]::Visible() | Where-Object { $before -notcontains $_ })
            if ($new.Count -gt 1) { Exit-WithResult 'needs_attention' '同时打开了多个 Chrome 窗口，助手已停止，请重试。' }
            if ($new.Count -eq 0) {
                Start-Sleep -Milliseconds 350
                continue
            }
            $target = $new[0]
        }
        if (-not ([KorvoChromeWindows]::ProcessName($target) -ieq 'chrome')) {
            Exit-WithResult 'needs_attention' '添加窗口已经关闭，请重试。'
        }
        if (-not (Test-PluginPage $target)) {
            Write-Checkpoint 'waiting_for_plugin_page' '正在等待 ChatGPT 插件页；如需登录，请在刚打开的窗口登录。'
            Start-Sleep -Milliseconds 350
            continue
        }
        Write-Checkpoint 'checking_form' '已找到自己的 ChatGPT 添加窗口，正在准备表单…'
        if ($formOpen) {
            $urlField = Find-Control $target $TypeEdit $UrlNames 'edit'
            $nameField = Find-Control $target $TypeEdit $NameNames 'edit'
            if ($null -ne $urlField -and $null -ne $nameField) {
                Write-Checkpoint 'filling' '正在填写名称、专属地址和保持登录设置…'
                $nameValue = [string](Read-Value $nameField)
                $urlValue = [string](Read-Value $urlField)
                if ((-not [string]::IsNullOrEmpty($nameValue) -and -not ($nameValue -ceq $PluginName)) -or
                    (-not [string]::IsNullOrEmpty($urlValue) -and -not ($urlValue -ceq $Endpoint))) {
                    Exit-WithResult 'needs_attention' '当前表单已有其他内容，助手没有覆盖。请关闭该表单后重试。'
                }
                if (-not ($nameValue -ceq $PluginName)) { Set-Value $nameField $PluginName }
                if (-not (Test-PluginPage $target)) { throw 'Target page changed' }
                if (-not ($urlValue -ceq $Endpoint)) { Set-Value $urlField $Endpoint }
                $scopeField = Find-Control $target $TypeEdit $ScopeNames 'edit'
                if ($null -eq $scopeField) {
                    if (-not $advancedPressed) {
                        $advanced = Find-Control $target $TypeButton $AdvancedNames 'action'
                        if ($null -ne $advanced) {
                            Invoke-Control $advanced
                            $advancedPressed = $true
                        }
                    }
                    Start-Sleep -Milliseconds $pause
                    continue
                }
                $scopeValue = [string](Read-Value $scopeField)
                foreach ($word in ($scopeValue -split '[,\s]+')) {
                    if ($word -ne '' -and $word -cne 'desktop' -and $word -cne 'offline_access') {
                        Exit-WithResult 'needs_attention' '当前表单已有其他授权范围，助手没有覆盖。请关闭该表单后重试。'
                    }
                }
                if (-not ($scopeValue -ceq $Scopes)) { Set-Value $scopeField $Scopes }
                $auth = $null
                try { $auth = Find-Control $target $TypeCombo $AuthNames 'choice' } catch { $auth = $null }
                if ($null -ne $auth) {
                    $authValue = $null
                    try { $authValue = Read-Value $auth } catch { $authValue = $null }
                    if (-not [string]::IsNullOrEmpty($authValue) -and -not ($authValue -ceq 'OAuth')) {
                        Exit-WithResult 'needs_attention' '名称与专属地址已填好。请在 ChatGPT 将身份验证选择为 OAuth，再确认创建。'
                    }
                }
                Write-Checkpoint 'form_ready' '设置已填好，请在 ChatGPT 查看并确认创建。'
                Exit-WithResult 'form_ready' '名称、专属地址和保持登录设置已自动填好。请在 ChatGPT 勾选确认并点击 Create as a plugin，再回本机批准配对。'
            }
        } elseif ($menuOpen) {
            Write-Checkpoint 'checking_custom_menu' '正在查找自定义连接入口…'
            $custom = Find-Clickable $target $CustomNames
            if ($null -ne $custom) {
                Write-Checkpoint 'opening_form' '正在打开 ChatGPT 连接设置…'
                Invoke-Control $custom
                $formOpen = $true
            }
        } else {
            Write-Checkpoint 'checking_add_button' '正在查找 ChatGPT 添加按钮…'
            $add = Find-Clickable $target $AddNames
            if ($null -ne $add) {
                Write-Checkpoint 'opening_menu' '正在打开 ChatGPT 添加菜单…'
                Invoke-Control $add
                $menuOpen = $true
            } else {
                Write-Checkpoint 'waiting_for_add_button' '正在等待 ChatGPT 添加按钮；请确认账号允许创建自定义插件。'
            }
        }
    } catch {
        $diagnostic = $_.Exception.GetType().Name + ':' + $_.InvocationInfo.ScriptLineNumber
        Write-Checkpoint 'waiting_for_controls' '正在等待添加窗口的可操作控件…' $diagnostic
    }
    Start-Sleep -Milliseconds $pause
}

Exit-WithResult 'needs_attention' '请登录自己的 ChatGPT，保持插件页在前台，再点击自动添加重试。若账号没有自定义 MCP 权限，需由工作区管理员开启。'

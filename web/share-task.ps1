# Registers or removes the per-user logon task of one Korvo Share
# installation, and places its management shortcut. Run by the installer and
# the host as:
#   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File share-task.ps1 -InstallInfo <share-install.json> -Mode Enable|Disable
param(
    [Parameter(Mandatory = $true)]
    [string]$InstallInfo,
    [ValidateSet('Enable', 'Disable')]
    [string]$Mode = 'Enable'
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 3

$infoPath = [System.IO.Path]::GetFullPath($InstallInfo)
$info = [System.IO.File]::ReadAllText($infoPath, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
$directory = [System.IO.Path]::GetFullPath([string]$info.directory).TrimEnd('\')
$executable = [System.IO.Path]::Combine($directory, 'KorvoShareHost.exe')
$expectedInfo = [System.IO.Path]::Combine($directory, 'share-install.json')
$taskName = [string]$info.taskName
$port = [int]$info.mcpPort

if (-not ([string]$info.application -ieq 'KorvoShare') -or
    -not ($infoPath -ieq $expectedInfo) -or
    -not ([System.IO.Path]::GetFullPath([string]$info.executable) -ieq $executable) -or
    -not ($taskName -imatch '^KorvoShare-[a-f0-9]{12}$') -or
    -not ($port -eq 17322 -or $port -eq 17342)) {
    throw 'Invalid installation identity'
}

$arguments = '--host --data-dir "' + $directory + '" --mcp-port ' + $port + ' --ui-port 0 --no-browser'

$existing = Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue
if ($null -ne $existing) {
    foreach ($action in @($existing.Actions)) {
        $program = [string]$action.Execute
        if (-not ($program.Trim('"') -ieq $executable)) {
            throw 'Existing task belongs to another program'
        }
    }
}

if ($Mode -eq 'Disable') {
    if ($null -ne $existing) {
        Unregister-ScheduledTask -TaskName $taskName -Confirm:$false
    }
    exit 0
}

$user = [System.Security.Principal.WindowsIdentity]::GetCurrent().Name
$action = New-ScheduledTaskAction -Execute $executable -Argument $arguments -WorkingDirectory $directory
$trigger = New-ScheduledTaskTrigger -AtLogOn -User $user
$principal = New-ScheduledTaskPrincipal -UserId $user -LogonType Interactive -RunLevel Limited
$settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries `
    -MultipleInstances IgnoreNew -ExecutionTimeLimit ([TimeSpan]::Zero) `
    -RestartCount 999 -RestartInterval (New-TimeSpan -Minutes 1)
Register-ScheduledTask -TaskName $taskName -Action $action -Trigger $trigger -Principal $principal `
    -Settings $settings -Force | Out-Null

try {
    $shell = New-Object -ComObject WScript.Shell
    $shortcutPath = [System.IO.Path]::Combine($directory, '管理 Korvo Share.lnk')
    $shortcut = $shell.CreateShortcut($shortcutPath)
    $shortcut.TargetPath = $executable
    $shortcut.Arguments = '--host --data-dir "' + $directory + '" --mcp-port ' + $port + ' --ui-port 0 --no-browser=false'
    $shortcut.WorkingDirectory = $directory
    $shortcut.WindowStyle = 7
    $shortcut.Save()
    $desktop = [Environment]::GetFolderPath('Desktop')
    if (-not [string]::IsNullOrEmpty($desktop)) {
        Copy-Item -LiteralPath $shortcutPath -Destination ([System.IO.Path]::Combine($desktop, 'Korvo Share 管理.lnk')) -Force
    }
} catch {
    Write-Output 'SHORTCUT_UNAVAILABLE: reopen the installer to manage this computer.'
    exit 0
}
exit 0

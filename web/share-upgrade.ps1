# Stops the running host of one Korvo Share installation through its own
# logon task before the installation is upgraded. Ends nothing else. Run as:
#   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File share-upgrade.ps1 -InstallInfo <share-install.json>
param(
    [Parameter(Mandatory = $true)]
    [string]$InstallInfo
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 3

$infoPath = [System.IO.Path]::GetFullPath($InstallInfo)
$info = [System.IO.File]::ReadAllText($infoPath, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
$directory = [System.IO.Path]::GetFullPath([string]$info.directory).TrimEnd('\')
$executable = [string]$info.executable
$taskName = [string]$info.taskName
$port = [int]$info.mcpPort

if (-not ([string]$info.application -ceq 'KorvoShare') -or
    -not ($infoPath -ceq [System.IO.Path]::Combine($directory, 'share-install.json')) -or
    -not ($executable -ceq [System.IO.Path]::Combine($directory, 'KorvoShareHost.exe')) -or
    -not ($taskName -cmatch '^KorvoShare-[a-f0-9]{12}$') -or
    -not ($port -eq 17322 -or $port -eq 17342)) {
    throw 'Invalid update target'
}

$task = Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue
if ($null -eq $task) {
    exit 0
}

$arguments = '--host --data-dir "' + $directory + '" --mcp-port ' + $port + ' --ui-port 0 --no-browser'
$actions = @($task.Actions)
if ($actions.Count -ne 1 -or
    -not ([string]$actions[0].Execute -ceq $executable) -or
    -not ([string]$actions[0].Arguments -ceq $arguments)) {
    throw 'Existing task does not match this installation'
}

Stop-ScheduledTask -TaskName $taskName
exit 0

// The answers of a settled page that the screen cases start from.
export const base = {
  agent_status: { status: "running", login_code: null, paired: true },
  deps_status: [],
  emu_configured: [],
  llm_status: { installed: false, serving: false },
  account_get: null,
  update_ready: null,
  hosting_pending: [],
  app_settings_get: { theme: "light", setupComplete: false, keepAwake: "working", awakeLidClosed: false },
  full_disk_access: true,
  lid_awake_info: { platform: "linux", hasBattery: false },
  ai_auth_status: { claude: false, codex: false, copilot: false, claudeSub: false, codexSub: false, copilotSub: false },
  llm_library: { models: [], offline: false },
};
export const unpaired = { ...base, agent_status: { status: "stopped", login_code: null, paired: false } };
export const tool = (id: string, label: string, installed: boolean) => ({ id, label, installed, required: true, detail: "" });

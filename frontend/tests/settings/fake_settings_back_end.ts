// A back end in memory for the settings and onboarding views: each command answers from a
// handler, every call is recorded, and an unknown command fails as the dispatcher would.
export class SettingsBackEnd {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  handlers: Record<string, (args: Record<string, unknown>) => unknown> = {};

  constructor(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    this.handlers = handlers;
  }

  invoke = <T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args) as T);
    } catch (error) {
      return Promise.reject(error);
    }
  };

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { start_server, launch_browser, open_main, base_handlers } from './harness.js';

let server;
let browser;
before(async () => {
  server = await start_server();
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test('start-up asks for every listener, then runs the commands in order', async () => {
  const { page, fake, context } = await open_main(browser, server.url);
  await page.locator('#app').waitFor();
  const log = await fake.log();
  const first_cmd = log.findIndex((e) => e.cmd);
  const listens = log.slice(0, first_cmd).map((e) => e.listen);
  assert.deepEqual(listens.sort(), [
    'check-updates',
    'history-changed',
    'hotkey-state',
    'model-download',
    'update-available',
    'update-progress',
  ]);
  const cmds = log.filter((e) => e.cmd).map((e) => e.cmd);
  assert.deepEqual(cmds.slice(0, 9), [
    'platform_name',
    'get_settings',
    'local_models',
    'machine_info',
    'get_history',
    'get_permissions',
    'get_launch_at_login',
    'app_info',
    'auth_status',
  ]);
  await context.close();
});

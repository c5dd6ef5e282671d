// The settings view saves exactly the value the operator changed: the
// settings file then holds that one line, and values from the process
// environment are not pinned into it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { ENGLISH, csrf, missing, screenshot, suiteAgent, withConsole } from './harness.mjs';

const skip = missing();

function settingLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim() !== '' && !l.startsWith('#'));
}

describe('settings view', { skip: skip || false }, () => {
  const s = suiteAgent();

  test('saves one changed value and the settings file holds exactly that change', () =>
    withConsole(s.agent, '/settings', ENGLISH, async ({ page, errors, context }) => {
      const level = page.locator('[data-key="PELLWORTH_LOG_LEVEL"]');
      await level.waitFor();
      // The listen address comes from the agent's environment.
      const listenRow = page.locator('[data-setting="PELLWORTH_HTTP_LISTEN"]');
      assert.equal(await listenRow.locator('[data-source]').textContent(), 'os env');
      assert.equal(await page.textContent('.settings-group .card-title'), 'Network');
      await screenshot(page, 'settings');

      // Another tab of the console sets a new CSRF cookie; this older tab
      // reads the cookie at request time, so its save still goes through.
      const before = await csrf(page);
      const other = await context.newPage();
      await other.goto('/');
      assert.notEqual(await csrf(page), before);
      await other.close();

      await level.selectOption('debug');
      const put = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'PUT');
      await page.click('#settings-save');
      const req = await put;
      assert.deepEqual(JSON.parse(req.postData()), { updates: { PELLWORTH_LOG_LEVEL: 'debug' } });
      assert.ok(req.headers()['x-csrf-token'], 'the save carries the CSRF header');
      await page.waitForFunction(() => document.getElementById('settings-status').textContent === 'Settings saved.');
      assert.equal(await page.locator('[data-setting="PELLWORTH_LOG_LEVEL"] [data-source]').textContent(), 'file');

      assert.deepEqual(settingLines(path.join(s.agent.dataDir, 'config.env')), ['PELLWORTH_LOG_LEVEL=debug']);

      // Saving again without a change writes nothing new.
      await page.click('#settings-save');
      await page.waitForFunction(() => document.getElementById('settings-status').textContent === 'Settings saved.');
      assert.deepEqual(settingLines(path.join(s.agent.dataDir, 'config.env')), ['PELLWORTH_LOG_LEVEL=debug']);
      assert.deepEqual(errors, []);
    }));

  test('a refused value shows the status and the answer in the error box', () =>
    withConsole(s.agent, '/settings', ENGLISH, async ({ page }) => {
      const listen = page.locator('[data-key="PELLWORTH_HTTP_LISTEN"]');
      await listen.waitFor();
      // A URL field that the server refuses: the scheme must be lower case.
      const urlInput = page.locator('.settings-row input[type="url"]').first();
      await urlInput.fill('HTTP://127.0.0.1:1');
      await page.click('#settings-save');
      const box = page.locator('#settings-error');
      await box.waitFor({ state: 'visible' });
      const text = await box.textContent();
      assert.match(text, /^400: /);
      assert.match(text, /expected http\(s\) URL/);
      // The rows stay as they were.
      assert.equal(await urlInput.inputValue(), 'HTTP://127.0.0.1:1');
      // A refused answer is no network failure: no offline dialog.
      assert.equal(await page.isVisible('#modal-offline'), false);
    }));
});

// The enrolment dialog against the platform double: a refused token keeps
// the dialog open with the answer; the right one enrols the agent and the
// top bar turns registered without waiting for the stream.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { ENGLISH, missing, online, screenshot, startAgent, startDoubles, suiteAgent, withConsole } from './harness.mjs';

const skip = missing();

describe('enrolment dialog', { skip: skip || false }, () => {
  const s = suiteAgent(async (s) => {
    s.doubles = await startDoubles(['--platform']);
    s.agent = await startAgent({ platform: s.doubles.info.platform });
  });

  test('enrols against the platform and the pills turn online and registered', () =>
    withConsole(s.agent, '/', ENGLISH, async ({ page }) => {
      assert.equal(await page.textContent('#pill-registration'), 'not registered');
      await page.click('#btn-register');
      assert.equal(await page.isVisible('#modal-register'), true);
      assert.equal(await page.evaluate(() => document.activeElement.name), 'enrollment_token');

      // The browser refuses an empty token: nothing is sent.
      let posts = 0;
      page.on('request', (r) => { if (r.url().endsWith('/api/bootstrap')) posts++; });
      await page.click('#form-register [type="submit"]');
      assert.equal(await page.isVisible('#modal-register'), true);

      // Cancel closes; the backdrop as well.
      await page.click('#modal-register .modal-actions [data-close-register]');
      assert.equal(await page.isVisible('#modal-register'), false);
      await page.click('#btn-register');
      await page.mouse.click(5, 400);
      assert.equal(await page.isVisible('#modal-register'), false);
      assert.equal(posts, 0);

      // A token the platform refuses: the status and the answer, as text.
      await page.click('#btn-register');
      await page.fill('[name="enrollment_token"]', '  wrong  ');
      await page.click('#form-register [type="submit"]');
      const err = page.locator('#register-error');
      await err.waitFor({ state: 'visible' });
      assert.match(await err.textContent(), /^\d{3} /);
      assert.equal(await page.isVisible('#modal-register'), true);
      await screenshot(page, 'enrol-refused');

      const sent = page.waitForRequest((r) => r.url().endsWith('/api/bootstrap') && r.method() === 'POST');
      await page.fill('[name="name"]', '  north gate  ');
      await page.fill('[name="enrollment_token"]', ' ' + s.doubles.info.enrollment_token + ' ');
      await page.click('#form-register [type="submit"]');
      const req = await sent;
      assert.deepEqual(JSON.parse(req.postData()), { name: 'north gate', enrollment_token: s.doubles.info.enrollment_token });
      assert.ok(req.headers()['x-csrf-token']);
      await page.locator('#modal-register').waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.getElementById('pill-registration').textContent === 'registered');
      assert.equal(await page.getAttribute('#pill-registration', 'class'), 'pill ok');
      await online(page);
      assert.equal(await page.textContent('#pill-connectivity'), 'Online');
      assert.equal(await page.getAttribute('#pill-connectivity', 'class'), 'pill ok');
      assert.equal(await page.isVisible('#btn-register'), false);
      await screenshot(page, 'enrolled');
    }));
});

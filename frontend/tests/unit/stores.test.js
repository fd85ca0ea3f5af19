import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAppStore } from '../../src/stores/app.js'
import { useCertsStore } from '../../src/stores/certs.js'
import { useSettingsStore, settingText } from '../../src/stores/settings.js'
import { useJobStore } from '../../src/stores/job.js'
import { useUpdateStore } from '../../src/stores/update.js'
import { useWizardStore } from '../../src/stores/wizard.js'
import { installerSizeText, receivedSizeText } from '../../src/sizeText.js'
import { installFakeBridge, removeFakeBridge, settle } from './fakeBridge.js'

let fake
beforeEach(() => {
  fake = installFakeBridge()
  setActivePinia(createPinia())
})
afterEach(removeFakeBridge)

const refusal = (code) => ({ code, message: 'm' })

describe('app store', () => {
  it('stores both answers', async () => {
    fake.answer('get_app_info', { version: '0.1.11' })
    fake.answer('get_platform_info', { platform: 'linux' })
    const app = useAppStore()
    await app.init()
    expect(app.appInfo).toEqual({ version: '0.1.11' })
    expect(app.platformInfo).toEqual({ platform: 'linux' })
  })

  it('stores neither when one fails', async () => {
    fake.answer('get_app_info', { version: '0.1.11' })
    fake.refuse('get_platform_info', refusal('ERR_INTERNAL'))
    const app = useAppStore()
    await expect(app.init()).rejects.toThrow()
    expect(app.appInfo).toBeNull()
    expect(app.platformInfo).toBeNull()
  })
})

describe('certs store', () => {
  it('keeps the list and records the message when a fetch fails', async () => {
    const certs = useCertsStore()
    fake.answer('list_certificates', [{ id: 1 }, { id: 2 }])
    await certs.fetchCerts()
    fake.refuse('list_certificates', refusal('ERR_DB'))
    await expect(certs.fetchCerts()).resolves.toBeUndefined()
    expect(certs.certs).toEqual([{ id: 1 }, { id: 2 }])
    expect(certs.error).toBe('数据存储错误: 应用数据库读写异常（查看日志详情）')
    expect(certs.loading).toBe(false)
  })

  it('answers the asks made while a read runs with one read after it', async () => {
    const certs = useCertsStore()
    const answers = []
    fake.answer('list_certificates', () => new Promise((resolve) => answers.push(resolve)))
    const first = certs.fetchCerts()
    const later = [certs.fetchCerts(), certs.fetchCerts(), certs.fetchCerts()]
    await settle()
    expect(fake.named('list_certificates')).toHaveLength(1)
    answers[0]([{ id: 1 }])
    await first
    await settle()
    expect(fake.named('list_certificates')).toHaveLength(2)
    answers[1]([{ id: 2 }])
    await Promise.all(later)
    expect(certs.certs).toEqual([{ id: 2 }])
    expect(certs.started).toBe(2)
  })

  it('gives the read begun after a mark, or a new one when none has begun', async () => {
    const certs = useCertsStore()
    fake.answer('list_certificates', [{ id: 1 }])
    const mark = certs.started
    await certs.readSince(mark)
    expect(fake.named('list_certificates')).toHaveLength(1)
    await certs.readSince(mark)
    expect(fake.named('list_certificates')).toHaveLength(1)
    await certs.readSince(certs.started)
    expect(fake.named('list_certificates')).toHaveLength(2)
    await certs.readSince(undefined)
    expect(fake.named('list_certificates')).toHaveLength(3)
  })

  it('drops a deleted certificate, and keeps it when the delete fails', async () => {
    const certs = useCertsStore()
    certs.certs = [{ id: 1 }, { id: 2 }]
    await certs.remove(1)
    expect(certs.certs).toEqual([{ id: 2 }])
    fake.refuse('delete_certificate', refusal('ERR_DB'))
    await expect(certs.remove(2)).rejects.toMatchObject({ code: 'ERR_DB' })
    expect(certs.certs).toEqual([{ id: 2 }])
  })
})

describe('settings store', () => {
  it.each([
    [true, 'true'],
    [false, 'false'],
    [8080, '8080'],
    ['ecc', 'ecc'],
  ])('sends %j as %j', (value, text) => {
    expect(settingText(value)).toBe(text)
  })

  it('sets the local copy to the value itself after success', async () => {
    const settings = useSettingsStore()
    await settings.setKey('auto_renew', false)
    expect(fake.named('set_setting')[0].args).toEqual({ key: 'auto_renew', value: 'false' })
    expect(settings.settings.auto_renew).toBe(false)
  })

  it('keeps the old value when the command fails', async () => {
    const settings = useSettingsStore()
    fake.refuse('set_setting', refusal('ERR_INVALID_SETTING'))
    await expect(settings.setKey('http01_port', 70000)).rejects.toMatchObject({ code: 'ERR_INVALID_SETTING' })
    expect(settings.settings.http01_port).toBe(80)
  })

  it('keeps the initial settings when the fetch fails', async () => {
    const settings = useSettingsStore()
    fake.refuse('get_settings', refusal('ERR_DB'))
    await settings.fetchSettings()
    expect(settings.loaded).toBe(false)
    expect(settings.error).toContain('数据存储错误')
    expect(settings.settings.acme_directory).toBe('staging')
    fake.answer('get_settings', { acme_directory: 'production' })
    await settings.fetchSettings()
    expect(settings).toMatchObject({ loaded: true, error: null, settings: { acme_directory: 'production' } })
  })
})

describe('job store', () => {
  const request = { domain: 'a.example.com' }

  async function started() {
    fake.answer('start_issue', 'job-1')
    const job = useJobStore()
    await job.start(request)
    return job
  }

  it('follows a started job', async () => {
    const job = await started()
    expect(job).toMatchObject({ activeJobId: 'job-1', activeDomain: 'a.example.com', running: true, progress: null, pendingTxts: [] })
    expect(fake.named('start_issue')[0].args).toEqual({ req: request })
  })

  it('notes when a followed job failed in a way that starts the cool-down', async () => {
    const cases = [
      { end: { ok: false, state: 'failed', error_code: 'ERR_VALIDATION_FAILED' }, noted: true },
      { end: { ok: false, state: 'failed', error_code: null }, noted: true },
      { end: { ok: false, state: 'failed', error_code: 'ERR_DNS_PROPAGATION_TIMEOUT' }, noted: false },
      { end: { ok: false, state: 'failed', error_code: 'ERR_HTTP01_PORT_BUSY' }, noted: false },
      { end: { ok: false, state: 'canceled', error_code: 'ERR_CANCELED' }, noted: false },
      { end: { ok: true, state: 'completed', cert_id: 2 }, noted: false },
    ]
    for (const { end, noted } of cases) {
      setActivePinia(createPinia())
      fake.answer('start_issue', 'job-1')
      const job = useJobStore()
      await job.start({ domain: 'A.Example.com' })
      const before = Date.now()
      fake.emit('acme://job-finished', { job_id: 'job-1', ...end })
      const at = job.failedAt['a.example.com']
      if (noted) expect(at).toBeGreaterThanOrEqual(before)
      else expect(at).toBeUndefined()
      job.reset()
      expect(job.failedAt['a.example.com']).toBe(at)
    }
  })

  it('changes nothing when the start is refused', async () => {
    fake.refuse('start_issue', refusal('ERR_COOL_DOWN'))
    const job = useJobStore()
    await expect(job.start(request)).rejects.toMatchObject({ code: 'ERR_COOL_DOWN' })
    expect(job).toMatchObject({ activeJobId: null, running: false })
  })

  it('takes progress of its own job only', async () => {
    const job = await started()
    fake.emit('acme://job-progress', { job_id: 'other', percent: 50 })
    expect(job.progress).toBeNull()
    fake.emit('acme://job-progress', { job_id: 'job-1', percent: 24 })
    expect(job.progress.percent).toBe(24)
  })

  it('takes events of any job while none is followed', async () => {
    const job = useJobStore()
    job.subscribe()
    await settle()
    fake.emit('acme://job-progress', { job_id: 'renewal', percent: 16 })
    expect(job.progress.percent).toBe(16)
    fake.emit('acme://job-finished', { job_id: 'renewal', ok: true, state: 'completed', cert_id: 9 })
    expect(job.status).toMatchObject({ job_id: 'renewal', state: 'completed', stage: 'Completed', percent: 100 })
    expect(job.finishedCertId).toBe(9)
    expect(job.running).toBe(false)
  })

  it('builds a failed status with the last progress percent and no stage', async () => {
    const job = await started()
    await settle()
    fake.emit('acme://job-progress', { job_id: 'job-1', percent: 42 })
    fake.emit('acme://job-finished', { job_id: 'job-1', ok: false, state: 'failed', error_code: 'ERR_VALIDATION_FAILED', error_detail: 'd' })
    expect(job.status).toEqual({
      job_id: 'job-1', state: 'failed', stage: null, percent: 42, message: null,
      error_code: 'ERR_VALIDATION_FAILED', error_detail: 'd', cert_id: null,
    })
    expect(job).toMatchObject({ running: false, activeJobId: null, activeDomain: null, finishedCertId: null })
  })

  it('keeps the warning of a completed job that is no plain success', async () => {
    const job = await started()
    await settle()
    fake.emit('acme://job-finished', { job_id: 'job-1', ok: true, state: 'completed', cert_id: 7, warning: '证书有效期过短' })
    expect(job.status).toMatchObject({ state: 'completed', cert_id: 7, warning: '证书有效期过短' })
  })

  it.each([
    [{ ok: true }, 'completed'],
    [{ ok: false }, 'failed'],
    [{}, 'failed'],
  ])('derives the state of a finish event without one: %j → %s', async (payload, state) => {
    const job = await started()
    await settle()
    fake.emit('acme://job-finished', { job_id: 'job-1', ...payload })
    expect(job.status.state).toBe(state)
  })

  it('ignores a finish event of another job', async () => {
    const job = await started()
    await settle()
    fake.emit('acme://job-finished', { job_id: 'other', ok: true, state: 'completed' })
    expect(job.running).toBe(true)
    expect(job.status).toBeNull()
  })

  it('takes TXT records of the followed job only, never while none is followed', async () => {
    const job = useJobStore()
    job.subscribe()
    await settle()
    const records = [{ domain: 'a.example.com', recordName: '_acme-challenge', value: 'v' }]
    fake.emit('acme://txt-needed', { jobId: undefined, records })
    fake.emit('acme://txt-needed', { jobId: null, records })
    expect(job.pendingTxts).toEqual([])
    fake.answer('start_issue', 'job-1')
    await job.start(request)
    fake.emit('acme://txt-needed', { jobId: 'other', records })
    expect(job.pendingTxts).toEqual([])
    fake.emit('acme://txt-needed', { jobId: 'job-1', records })
    expect(job.pendingTxts).toEqual(records)
    await job.confirmTxtAdded()
    expect(fake.named('confirm_txt')[0].args).toEqual({ jobId: 'job-1' })
    expect(job.pendingTxts).toEqual([])
    await job.confirmTxtAdded()
    expect(fake.named('confirm_txt')).toHaveLength(1)
  })

  it('subscribes once, and reset keeps the subscriptions', async () => {
    const job = await started()
    job.reset()
    fake.answer('get_job_status', null)
    await job.restore('job-2')
    await settle()
    expect(fake.listenerCount('acme://job-progress')).toBe(1)
    expect(job.activeJobId).toBeNull()
    fake.emit('acme://job-progress', { job_id: 'x', percent: 8 })
    expect(job.progress.percent).toBe(8)
  })

  it.each([
    ['running', true],
    ['pending', true],
    ['completed', false],
  ])('restores a %s job', async (state, running) => {
    fake.answer('get_job_status', { job_id: 'job-3', state, percent: 32 })
    const job = useJobStore()
    await job.restore('job-3', 'b.example.com')
    expect(job).toMatchObject({ activeJobId: 'job-3', running, activeDomain: 'b.example.com', status: { percent: 32 } })
  })

  it("keeps each job's end by its id, whatever ends after it", async () => {
    const job = await started()
    await settle()
    fake.emit('acme://job-progress', { job_id: 'job-1', percent: 76 })
    fake.emit('acme://job-finished', { job_id: 'job-1', ok: true, state: 'completed', cert_id: 12 })
    // Nothing is followed now, so a scheduled renewal's end is the store's last status.
    fake.emit('acme://job-progress', { job_id: 'renewal-7', percent: 40 })
    fake.emit('acme://job-finished', { job_id: 'renewal-7', ok: false, state: 'failed', error_code: 'ERR_DNS_PROVIDER_AUTH' })
    expect(job.status.job_id).toBe('renewal-7')
    expect(job.statusOf('job-1')).toMatchObject({ job_id: 'job-1', state: 'completed', cert_id: 12 })
    expect(job.statusOf('renewal-7')).toMatchObject({ state: 'failed', percent: 40 })
    expect(job.statusOf('never')).toBeNull()
    // An end stays known after a reset, and also when another job was followed at the time.
    job.reset()
    fake.answer('start_issue', 'job-2')
    await job.start(request)
    fake.emit('acme://job-finished', { job_id: 'job-3', ok: false, state: 'canceled' })
    expect(job.running).toBe(true)
    expect(job.statusOf('job-1').state).toBe('completed')
    expect(job.statusOf('job-3')).toMatchObject({ state: 'canceled', percent: 0 })
    expect(job.statusOf('job-2')).toBeNull()
  })

  it("builds an end without the percent of another job's progress", async () => {
    const job = useJobStore()
    job.subscribe()
    await settle()
    fake.emit('acme://job-progress', { job_id: 'renewal-1', percent: 64 })
    fake.emit('acme://job-finished', { job_id: 'renewal-2', ok: false, state: 'failed' })
    expect(job.status.percent).toBe(0)
  })

  it('following another job drops the TXT records, progress and finished id of the last one', async () => {
    fake.answer('start_issue', 'job-1')
    const job = useJobStore()
    await job.start({ domain: 'manual.example.com', dns_manual: true })
    await settle()
    fake.emit('acme://job-progress', { job_id: 'job-1', percent: 38 })
    fake.emit('acme://txt-needed', { jobId: 'job-1', records: [{ domain: 'manual.example.com', recordName: '_acme-challenge', value: 'v' }] })
    job.finishedCertId = 4
    fake.answer('get_job_status', { job_id: 'renew-1', state: 'running', percent: 2, domain: 'seven.example.com', cert_id: 3 })
    await job.restore('renew-1', 'seven.example.com', { renewalOf: 3 })
    expect(job).toMatchObject({ activeJobId: 'renew-1', activeDomain: 'seven.example.com', activeRenewalOf: 3, progress: null, pendingTxts: [], finishedCertId: null, running: true })
    await job.confirmTxtAdded()
    expect(fake.named('confirm_txt')).toHaveLength(0)
    // The domain of a job followed without one is its own, not the last job's.
    fake.answer('get_job_status', { job_id: 'renew-2', state: 'running', percent: 2, domain: 'other.example.com' })
    await job.restore('renew-2')
    expect(job).toMatchObject({ activeDomain: 'other.example.com', activeRenewalOf: null })
  })

  it('keeps the confirmed records of its job while it waits and after it fails, until another job is followed', async () => {
    const records = [{ domain: 'manual.example.com', recordName: '_acme-challenge.manual.example.com', value: 'v', zone: 'example.com', hostRecord: '_acme-challenge.manual' }]
    fake.answer('start_issue', 'job-1')
    const job = useJobStore()
    await job.start({ domain: 'manual.example.com', dns_manual: true })
    await settle()
    fake.emit('acme://txt-needed', { jobId: 'job-1', records })
    await job.confirmTxtAdded()
    expect(job).toMatchObject({ pendingTxts: [], awaitedTxts: records, awaitedJobId: 'job-1' })
    fake.emit('acme://job-finished', { job_id: 'job-1', ok: false, state: 'failed', error_code: 'ERR_DNS_PROPAGATION_TIMEOUT' })
    expect(job).toMatchObject({ activeJobId: null, awaitedTxts: records, awaitedJobId: 'job-1' })
    fake.answer('start_issue', 'job-2')
    await job.start({ domain: 'manual.example.com', dns_manual: true })
    expect(job).toMatchObject({ awaitedTxts: [], awaitedJobId: null })
    fake.emit('acme://txt-needed', { jobId: 'job-2', records })
    await job.confirmTxtAdded()
    job.reset()
    expect(job).toMatchObject({ awaitedTxts: [], awaitedJobId: null })
  })

  it.each([
    ['after the confirmation was answered', false],
    ['while the confirmation was on its way', true],
  ])('asks again for the records of an order the job made again, announced %s', async (_name, early) => {
    const first = [{ domain: 'manual.example.com', recordName: '_acme-challenge.manual.example.com', value: 'value-one' }]
    const second = [{ domain: 'manual.example.com', recordName: '_acme-challenge.manual.example.com', value: 'value-two' }]
    fake.answer('start_issue', 'job-1')
    const job = useJobStore()
    await job.start({ domain: 'manual.example.com', dns_manual: true })
    await settle()
    fake.emit('acme://txt-needed', { jobId: 'job-1', records: first })
    fake.answer('confirm_txt', () => {
      if (early) fake.emit('acme://txt-needed', { jobId: 'job-1', records: second })
      return null
    })
    await job.confirmTxtAdded()
    if (!early) {
      expect(job).toMatchObject({ pendingTxts: [], awaitedTxts: first })
      fake.emit('acme://txt-needed', { jobId: 'job-1', records: second })
    }
    expect(job.pendingTxts).toEqual(second)
    expect(job.announcedTxts['job-1']).toEqual(second)
    await job.confirmTxtAdded()
    expect(fake.named('confirm_txt').map((c) => c.args)).toEqual([{ jobId: 'job-1' }, { jobId: 'job-1' }])
    expect(job).toMatchObject({ pendingTxts: [], awaitedTxts: second, awaitedJobId: 'job-1' })
    expect(job.announcedTxts['job-1']).toBeUndefined()
  })

  describe('TXT records a job announced before it was followed', () => {
    const records = [{ domain: 'seven.example.com', recordName: '_acme-challenge.seven.example.com', value: 'v' }]
    const waiting = { job_id: 'renew-1', state: 'running', stage: 'ChallengeServed', percent: 42, message: '请添加 1 条 TXT 记录', cert_id: 3, domain: 'seven.example.com' }
    it.each([
      ['announced before renew_now answered', { announce: true, status: waiting, shown: records }],
      ['held by the status only (the page was loaded again)', { announce: false, status: { ...waiting, txt_records: records }, shown: records }],
      ['announced, and held by the status too', { announce: true, status: { ...waiting, txt_records: records }, shown: records }],
      ['announced, but the job has ended since', { announce: true, finish: true, status: { job_id: 'renew-1', state: 'failed', percent: 0, domain: 'seven.example.com' }, shown: [] }],
      ['neither announced nor held', { announce: false, status: waiting, shown: [] }],
    ])('%s', async (_name, c) => {
      const job = useJobStore()
      job.subscribe()
      await settle()
      fake.answer('renew_now', () => {
        if (c.announce) fake.emit('acme://txt-needed', { jobId: 'renew-1', records })
        if (c.finish) fake.emit('acme://job-finished', { job_id: 'renew-1', ok: false, state: 'failed' })
        return 'renew-1'
      })
      fake.answer('get_job_status', c.status)
      await job.renew({ id: 3, domain: 'seven.example.com' })
      expect(job.pendingTxts).toEqual(c.shown)
    })

    it('are asked for once: after the confirmation neither the store nor a later status brings them back', async () => {
      const job = useJobStore()
      job.subscribe()
      await settle()
      fake.emit('acme://txt-needed', { jobId: 'renew-1', records })
      fake.answer('get_job_status', waiting)
      await job.restore('renew-1', 'seven.example.com', { renewalOf: 3 })
      expect(job.pendingTxts).toEqual(records)
      await job.confirmTxtAdded()
      expect(fake.named('confirm_txt').map((c) => c.args)).toEqual([{ jobId: 'renew-1' }])
      job.reset()
      await job.restore('renew-1', 'seven.example.com', { renewalOf: 3 })
      expect(job.pendingTxts).toEqual([])
    })

    it('keep only the latest jobs', async () => {
      const job = useJobStore()
      job.subscribe()
      await settle()
      for (let n = 0; n < 40; n++) fake.emit('acme://txt-needed', { jobId: `job-${n}`, records })
      expect(Object.keys(job.announcedTxts).length).toBeLessThanOrEqual(20)
      expect(job.announcedTxts['job-39']).toEqual(records)
      expect(job.announcedTxts['job-0']).toBeUndefined()
    })
  })

  it('renews a certificate and follows the job as its renewal', async () => {
    fake.answer('renew_now', 'renew-1')
    fake.answer('get_job_status', { job_id: 'renew-1', state: 'pending', percent: 2, domain: 'seven.example.com', cert_id: 3 })
    const job = useJobStore()
    await expect(job.renew({ id: 3, domain: 'seven.example.com' })).resolves.toBe('renew-1')
    expect(fake.named('renew_now')[0].args).toEqual({ id: 3 })
    expect(job).toMatchObject({ activeJobId: 'renew-1', activeRenewalOf: 3, running: true })
  })

  it.each([
    { name: 'unknown', answer: null, state: null, followed: null },
    { name: 'failed', answer: { job_id: 'job-1', state: 'failed', percent: 40 }, state: 'failed', followed: null },
    { name: 'running', answer: { job_id: 'job-1', state: 'running', percent: 40 }, state: 'running', followed: 'job-1' },
  ])('recalls a job the page lost sight of: $name', async ({ answer, state, followed }) => {
    fake.answer('get_job_status', answer)
    const job = useJobStore()
    const status = await job.recall('job-1', 'a.example.com')
    expect(status?.state ?? null).toBe(state)
    expect(job.statusOf('job-1')?.state ?? null).toBe(state)
    expect(job.activeJobId).toBe(followed)
  })

  it('cancels only a followed job', async () => {
    const job = useJobStore()
    await job.cancel()
    expect(fake.named('cancel_issue')).toHaveLength(0)
    fake.answer('start_issue', 'job-1')
    await job.start(request)
    await job.cancel()
    expect(fake.named('cancel_issue')[0].args).toEqual({ jobId: 'job-1' })
  })
})

describe('wizard store', () => {
  const settings = { acme_directory: 'production', contact_email: 'ops@example.com', default_provider_id: 4 }

  it('starts from the stored settings only before it is begun', () => {
    const wizard = useWizardStore()
    wizard.takeSettings(settings)
    expect(wizard).toMatchObject({ directory: 'production', email: 'ops@example.com', providerId: 4 })
    wizard.goTo(1)
    wizard.takeSettings({ acme_directory: 'staging', contact_email: '', default_provider_id: 9 })
    expect(wizard).toMatchObject({ directory: 'production', email: 'ops@example.com', providerId: 4 })
  })

  it('sends a wildcard by DNS, and goes back to the confirmation when the start is refused', async () => {
    fake.refuse('start_issue', refusal('ERR_COOL_DOWN'))
    const wizard = useWizardStore()
    wizard.setDomain('*.shop.example.com', [])
    wizard.challengeType = 'http01'
    wizard.goTo(2)
    await expect(wizard.submit()).rejects.toMatchObject({ code: 'ERR_COOL_DOWN' })
    expect(fake.named('start_issue')[0].args.req).toMatchObject({ domain: '*.shop.example.com', challenge_type: 'dns01' })
    expect(wizard).toMatchObject({ step: 2, submitting: false, jobId: null })
    fake.answer('start_issue', 'job-1')
    await wizard.submit()
    expect(wizard).toMatchObject({ step: 3, submitting: true, jobId: 'job-1' })
  })

  it('goes back from a renewal to a fresh start, and from its own job to the confirmation', () => {
    const wizard = useWizardStore()
    Object.assign(wizard, { step: 3, jobId: 'renew-1', renewal: { id: 3, domain: 'a.example.com' } })
    expect(wizard.back()).toBe(true)
    expect(wizard).toMatchObject({ step: 0, jobId: null, renewal: null })
    Object.assign(wizard, { step: 3, jobId: 'job-1', submitting: true })
    expect(wizard.back()).toBe(false)
    expect(wizard).toMatchObject({ step: 2, jobId: null, submitting: false })
  })

  it('offers the answers a renewal took the page from again', () => {
    const wizard = useWizardStore()
    wizard.setDomain('mine.example.com', [])
    wizard.goTo(1)
    const job = useJobStore()
    job.follow('renew-1', 'a.example.com', 3)
    wizard.adoptFollowedJob()
    expect(wizard).toMatchObject({ step: 3, jobId: 'renew-1', renewal: { id: 3, domain: 'a.example.com' }, heldStep: 1 })
    expect(wizard.jobDomain).toBe('a.example.com')
    wizard.again()
    expect(wizard).toMatchObject({ step: 1, jobId: null, renewal: null, heldStep: null, domain: 'mine.example.com' })
  })
})

describe('a renewal handed over to the wizard', () => {
  const seven = { id: 3, domain: 'seven.example.com' }
  const running = (jobId) => ({ job_id: jobId, state: 'running', percent: 2, domain: 'seven.example.com' })

  it.each([
    { name: 'ended before the wizard came up', endBefore: true },
    { name: 'still running', endBefore: false },
  ])('is shown, once, when it $name', async ({ endBefore }) => {
    const job = useJobStore()
    const wizard = useWizardStore()
    Object.assign(wizard, { step: 4, jobId: 'renew-0', renewal: { id: 9, domain: 'old.example.com' }, resultCert: { id: 9 } })
    fake.answer('renew_now', 'renew-1')
    fake.answer('get_job_status', running('renew-1'))
    await job.renew(seven)
    if (endBefore) fake.emit('acme://job-finished', { job_id: 'renew-1', ok: true, state: 'completed', cert_id: 3 })
    wizard.adoptFollowedJob()
    expect(wizard).toMatchObject({ step: 3, jobId: 'renew-1', renewal: { id: 3, domain: 'seven.example.com' }, resultCert: null })
    expect(job.handedOver).toBeNull()
    // Taken once: a wizard that let go of it comes back to it only while the job store follows it.
    Object.assign(wizard, { step: 0, jobId: null, renewal: null, heldStep: null })
    wizard.adoptFollowedJob()
    expect(wizard.jobId).toBe(endBefore ? null : 'renew-1')
  })

  it('ends as its end said, however late the status it was started with answers', async () => {
    const job = useJobStore()
    let answer
    fake.answer('renew_now', 'renew-1')
    fake.answer('get_job_status', () => new Promise((resolve) => (answer = resolve)))
    const renewed = job.renew(seven)
    await settle()
    fake.emit('acme://job-finished', { job_id: 'renew-1', ok: false, state: 'failed', error_code: 'ERR_ACME_CONNECTION' })
    answer(running('renew-1'))
    await renewed
    expect(job.running).toBe(false)
    expect(job.statusOf('renew-1')).toMatchObject({ state: 'failed', error_code: 'ERR_ACME_CONNECTION' })
  })
})

describe('update store', () => {
  const info = (over = {}) => ({
    available: true, currentVersion: '0.1.11', latestVersion: '0.2.0', asset: { name: 'setup.exe', size: 5242880 },
    releasePage: 'https://github.com/brevanto/ombri/releases', source: 'github', ...over,
  })

  it.each([
    { name: 'newer version', answer: info(), dismissed: null, force: false, phase: 'available', prompt: true, available: true },
    { name: 'same version counts as up to date', answer: info({ latestVersion: '0.1.11' }), dismissed: null, force: false, phase: 'up-to-date', prompt: false, available: false },
    { name: 'not available', answer: info({ available: false }), dismissed: null, force: false, phase: 'up-to-date', prompt: false, available: false },
    { name: 'dismissed version, unforced', answer: info(), dismissed: '0.2.0', force: false, phase: 'available', prompt: false, available: true },
    { name: 'dismissed version, forced', answer: info(), dismissed: '0.2.0', force: true, phase: 'available', prompt: true, available: true },
  ])('$name', async ({ answer, dismissed, force, phase, prompt, available }) => {
    fake.answer('get_dismissed_update_version', dismissed)
    fake.answer('check_update', answer)
    const update = useUpdateStore()
    await update.init()
    await update.check(force)
    expect(fake.named('check_update')[0].args).toEqual({ force })
    expect(update.phase).toBe(phase)
    expect(update.promptVisible).toBe(prompt)
    expect(update.info.available).toBe(available)
  })

  it('passes a failed check on and records it', async () => {
    fake.refuse('check_update', refusal('ERR_UPDATE_CHECK'))
    const update = useUpdateStore()
    await expect(update.check()).rejects.toMatchObject({ code: 'ERR_UPDATE_CHECK' })
    expect(update.phase).toBe('error')
    expect(update.errorMessage).toContain('检查更新失败')
  })

  it('reads the dismissed version once and follows the download progress', async () => {
    fake.answer('get_dismissed_update_version', '0.1.12')
    const update = useUpdateStore()
    await update.init()
    await update.init()
    expect(fake.named('get_dismissed_update_version')).toHaveLength(1)
    expect(update.dismissedVersion).toBe('0.1.12')
    await settle()
    fake.emit('update://progress', { received: 300, total: 1000 })
    expect(update.percent).toBe(30)
    fake.emit('update://progress', { received: 1200, total: 1000 })
    expect(update.percent).toBe(100)
    fake.emit('update://progress', { received: 1200, total: 0 })
    expect(update.percent).toBe(0)
  })

  it('dismisses without update information by hiding the prompt only', async () => {
    const update = useUpdateStore()
    update.promptVisible = true
    await update.dismiss()
    expect(update.promptVisible).toBe(false)
    expect(fake.named('dismiss_update')).toHaveLength(0)
  })

  it('dismisses the latest version', async () => {
    fake.answer('check_update', info())
    fake.refuse('dismiss_update', refusal('ERR_DB'))
    const update = useUpdateStore()
    await update.check()
    await update.dismiss()
    expect(fake.named('dismiss_update')[0].args).toEqual({ version: '0.2.0' })
    expect(update).toMatchObject({ dismissedVersion: '0.2.0', promptVisible: false })
  })

  it.each([
    { name: 'canceled', code: 'ERR_CANCELED', message: '' },
    { name: 'failed', code: 'ERR_UPDATE_DOWNLOAD', message: '下载更新失败: 安装包下载失败（请检查网络后重试，或前往 GitHub Releases 页面手动下载）' },
  ])('goes back to available when the download is $name', async ({ code, message }) => {
    fake.answer('check_update', info())
    fake.refuse('download_update', refusal(code))
    const update = useUpdateStore()
    await update.check()
    await update.download()
    expect(update.phase).toBe('available')
    expect(update.errorMessage).toBe(message)
  })

  it('downloads nothing where the update has no installer for this platform', async () => {
    fake.answer('check_update', info({ asset: null }))
    const update = useUpdateStore()
    await update.check()
    await update.download()
    expect(fake.named('download_update')).toHaveLength(0)
    expect(update).toMatchObject({ phase: 'available', errorMessage: '' })
  })

  it('downloads and installs, and falls back to downloaded when the install fails', async () => {
    fake.answer('check_update', info())
    fake.answer('download_update', '/tmp/setup.exe')
    fake.refuse('install_update', { code: 'ERR_INTERNAL', message: '安装包不存在' })
    const update = useUpdateStore()
    await update.install()
    expect(fake.named('install_update')).toHaveLength(0)
    await update.download()
    expect(update.phase).toBe('idle')
    expect(fake.named('download_update')).toHaveLength(0)
    await update.check()
    await update.download()
    expect(update).toMatchObject({ phase: 'downloaded', installerPath: '/tmp/setup.exe' })
    await update.install()
    expect(fake.named('install_update')[0].args).toEqual({ path: '/tmp/setup.exe' })
    expect(update.phase).toBe('downloaded')
    expect(update.errorMessage).toContain('内部错误')
  })

  it('checks once, at the first sign that the window is seen', async () => {
    fake.answer('check_update', info())
    const update = useUpdateStore()
    update.checkWhenVisible()
    await settle()
    document.dispatchEvent(new Event('visibilitychange'))
    await settle()
    expect(fake.named('check_update')).toHaveLength(0)
    document.hidden = false
    document.dispatchEvent(new Event('visibilitychange'))
    window.dispatchEvent(new Event('focus'))
    fake.emit('window://shown', {})
    await settle()
    expect(fake.named('check_update')).toHaveLength(1)
    expect(fake.listenerCount('window://shown')).toBe(0)
  })

  it('cancels a window-shown subscription that completes after the first trigger', async () => {
    let finish
    fake.bridge.listen = (name, handler) =>
      new Promise((resolve) => {
        finish = () => resolve(() => {
          fake.unlistened = name
        })
      })
    const update = useUpdateStore()
    update.checkWhenVisible()
    window.dispatchEvent(new Event('focus'))
    finish()
    await settle()
    expect(fake.unlistened).toBe('window://shown')
    expect(fake.named('check_update')).toHaveLength(1)
  })
})

describe('size texts', () => {
  it.each([
    [0, '', '0 KB'],
    [500, '0 KB', '0 KB'],
    [1536, '2 KB', '2 KB'],
    [1048575, '1024 KB', '1024 KB'],
    [1048576, '1.0 MB', '1.0 MB'],
    [5767168, '5.5 MB', '5.5 MB'],
  ])('%d bytes', (bytes, installer, received) => {
    expect(installerSizeText(bytes)).toBe(installer)
    expect(receivedSizeText(bytes)).toBe(received)
  })
})

import { useCertsStore } from './stores/certs.js'
import { useJobStore } from './stores/job.js'
import { toast } from './toast.js'

// Renews a certificate ({ id, domain }) and follows the job; resolves with its id. The list is
// read again a second later, when the card can show "续期中".
export async function startRenewal(cert) {
  const jobId = await useJobStore().renew(cert)
  toast.info(`已开始为 ${cert.domain} 续期`)
  const certsStore = useCertsStore()
  setTimeout(() => certsStore.fetchCerts(), 1000)
  return jobId
}
